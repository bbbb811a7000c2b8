// Running external programs: argument list, no shell, captured output, 20-second limit.
#pragma once

#include <string>
#include <vector>

namespace vexilo {

struct CommandResult {
  bool started = false;   // false when the program could not be started at all
  bool signaled = false;  // ended by a signal (the kill at the limit included)
  int exit_status = 0;
  std::string out;
  std::string err;
};

// The full outcome; limit_seconds is 20 everywhere in the agent.
CommandResult RunCommandResult(const std::vector<std::string>& args, int limit_seconds = 20);

// The text of a finished command as RunCommand2 gives it.
std::string CommandText(const CommandResult& result);

// Standard output then standard error; "error code <status> ::: " in front on failure;
// the empty text when the program could not be started.
std::string RunCommand2(const std::vector<std::string>& args);

// Starts a program without waiting for it (stdio to /dev/null). False when it can't start.
bool StartDetached(const std::vector<std::string>& args);

}  // namespace vexilo
