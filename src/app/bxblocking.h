// Stretches of a request that may wait long: a program (lpr, lpstat), another machine, or a
// lock that such a stretch holds. The server's event-loop threads watch for them so that a
// waiting request never keeps the other connections of its loop from being served.
#pragma once

namespace vexilo {

// Told when the thread that it was set for starts and ends a long wait.
class BlockingObserver {
 public:
  virtual void EnterBlocking() = 0;
  virtual void LeaveBlocking() = 0;

 protected:
  ~BlockingObserver() = default;
};

// The observer of the calling thread (none by default).
void SetThreadBlockingObserver(BlockingObserver* observer);

// Marks the lifetime of the object as a possibly long wait. Nested scopes count once.
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;
};

}  // namespace vexilo
