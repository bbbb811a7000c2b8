// Internal to the test support library: starting and reaping child processes without a shell.
// Everything is prepared before the start, because the test process runs threads (sinks,
// output readers) and a forked child may only call what is safe after fork.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vexilo::test::detail {

// The test's own environment with `changes` applied: a value adds or replaces a variable,
// an empty value removes it.
std::vector<std::string> MergeEnvironment(const std::map<std::string, std::string>& changes);

struct Child {
  pid_t pid = -1;
  int out = -1;       // read end of the standard output pipe; -1 when it goes to a file
  int err = -1;       // read end of the standard error pipe; -1 when it goes to a file
  std::string error;  // why the start failed
};

// Starts argv (argv[0] is looked up along the PATH of `env` when it holds no slash) with
// standard input on /dev/null. Standard output and error go to two pipes, or both to
// `log_path` when one is given. The pipe ends belong to the caller.
Child StartChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& cwd = "", const std::string& log_path = "");

// Reaps pid, waiting up to timeout: its wait status, or nothing while it still runs.
std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds timeout);

// The exit status, or -1 when the process ended by a signal.
int ExitCode(int wait_status);

// Waits up to `wait` for output on the two pipe ends and appends what arrived. A pipe end
// that reached its end is closed and set to -1. False once both are closed.
bool ReadAvailable(int& out_fd, int& err_fd, std::string& out, std::string& err, std::chrono::milliseconds wait);

}  // namespace vexilo::test::detail
