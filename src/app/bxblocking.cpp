/*
 * Counts nested BlockingScope objects per thread and tells that thread's observer only when the
 * outermost scope opens and when it closes.
 */
#include "bxblocking.h"

namespace vexilo {

namespace {
thread_local BlockingObserver* observer = nullptr;
thread_local int depth = 0;
}  // namespace

void SetThreadBlockingObserver(BlockingObserver* o) { observer = o; }

BlockingScope::BlockingScope() {
  if (depth++ == 0 && observer) observer->EnterBlocking();
}

BlockingScope::~BlockingScope() {
  if (--depth == 0 && observer) observer->LeaveBlocking();
}

}  // namespace vexilo
