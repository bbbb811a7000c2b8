/*
 * Runs external programs for the agent. RunCommandResult spawns a program with its input from
 * /dev/null and its output and errors in two pipes, reads both until they close, and kills the
 * program when the time limit passes. It then waits at most 5 more seconds for the pipes, reaps
 * the program and records its exit status. CommandText turns a result into one text, and
 * RunCommand2 applies a 20 second limit. StartDetached starts a program in its own session with
 * all three streams on /dev/null, and a detached thread reaps it.
 */
#include "build_linux.h"
#include "bxblocking.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "bxconfig.h"

extern char** environ;

namespace vexilo {

namespace {

// The pointers refer to the strings in args, so args must outlive the result; the trailing nullptr
// ends the list as posix_spawnp requires.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Empties a nonblocking pipe into sink. EAGAIN returns with open still true. End of stream or an
// error sets open to false, and EINTR retries.
void DrainInto(int fd, std::string& sink, bool& open) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    open = false;  // end of stream or a read error
    return;
  }
}

}  // namespace

CommandResult RunCommandResult(const std::vector<std::string>& args, int limit_seconds) {
  CommandResult result;
  if (args.empty()) return result;
  BlockingScope waits;

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other children; the spawned program gets the write ends
  // through dup2, whose copies stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The child must not keep the server's sockets or other descriptors open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  auto argv = Argv(args);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  // The parent must close its write ends, or the read ends never see end of stream and the loop
  // runs until the time limit.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    LogError("cannot start " + args[0]);
    return result;
  }
  // A failed spawn leaves started false, and CommandText then gives an empty text.
  result.started = true;

  ::fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  bool out_open = true, err_open = true, killed = false;
  // With a limit of 20, poll waits for whatever is left of the 20 seconds, and 0 ms once the
  // deadline has passed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  while (out_open || err_open) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    // After the kill, children of the program may still hold the streams; give them a
    // few seconds, then stop waiting so a stray grandchild can't hold a print job forever.
    int wait_ms = 5000;
    if (!killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    // The first timeout kills the program and allows 5000 ms more; a second timeout gives up on
    // the pipes.
    if (ready == 0) {
      if (killed) break;
      ::kill(pid, SIGKILL);  // the started process only; its own children are left alone
      killed = true;
      continue;
    }
    if (out_open) DrainInto(out_pipe[0], result.out, out_open);
    if (err_open) DrainInto(err_pipe[0], result.err, err_open);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);

  int status = 0;
  // Loops only while waitpid is interrupted by a signal.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal, including the kill above, reports exit status -1.
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else {
    result.signaled = true;
    result.exit_status = -1;
  }
  return result;
}

std::string CommandText(const CommandResult& r) {
  if (!r.started) return "";
  std::string output = r.out + r.err;
  // Exit status 2 with output "x" gives "error code 2 ::: x".
  if (r.signaled || r.exit_status != 0) return "error code " + std::to_string(r.exit_status) + " ::: " + output;
  return output;
}

std::string RunCommand2(const std::vector<std::string>& args) { return CommandText(RunCommandResult(args, 20)); }

bool StartDetached(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The program gets a new session, apart from the agent's.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto argv = Argv(args);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Reap it whenever it ends, so no zombie stays behind; nobody waits for the result.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace vexilo
