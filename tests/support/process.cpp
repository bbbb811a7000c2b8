// Temporary folders, whole-file helpers, child processes and free ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "harness.h"

// The process environment, read by MergeEnvironment.
extern char** environ;

namespace vexilo::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// mkdtemp replaces the XXXXXX in place. On failure the test is marked failed and path_ stays
// empty, so the destructor removes nothing.
TempDir::TempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return;
  }
  // Filters and backends of the private scheduler run as user lp and must traverse it.
  chmod(pattern.c_str(), 0755);
  path_ = pattern;
}

// Removal errors are ignored so that a destructor never fails a test.
TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Binary mode, so bytes come back unchanged; a file that cannot be opened reads as "", like an
// empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// An existing file is truncated. A write returning 0 is treated as a failure, EINTR is retried.
void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
    return;
  }
  fchmod(fd, mode);  // exactly this mode, whatever the umask or an older file said
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "short write to " << path << ": " << std::strerror(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// lstat, so a dangling symbolic link still counts as existing.
bool PathExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Folders that already exist are not an error.
void MakeDirs(const std::string& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) ADD_FAILURE() << "cannot create " << path << ": " << error.message();
}

// Binding to port 0 lets the kernel choose a port, and getsockname reports which one. 0 is
// returned, and the test marked failed, if that does not work.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The agent listens on every interface, so the port must be free on all of them.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  if (port == 0) ADD_FAILURE() << "no free port";
  return port;
}

namespace detail {

// A change with an empty value removes the variable, so no variable can be set to empty this way.
// Entries without '=' are dropped, and the result is sorted by name.
std::vector<std::string> MergeEnvironment(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value.empty()) {
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
  return result;
}

namespace {

// Where the program would be found along the PATH that the child gets, so that shims
// placed on that PATH win over the test's own.
std::string ResolveProgram(const std::string& program, const std::vector<std::string>& env) {
  // Names with a slash are used as given. Without a PATH entry a fixed default is searched; an
  // empty PATH element means the current folder; the last PATH= entry wins. If nothing matches,
  // the bare name is returned unchanged.
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  for (const auto& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) path = entry.substr(5);
  }
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + program;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return program;
}

// The pointers point into texts, which must outlive their use and stay unchanged; the trailing
// null ends the array for posix_spawn.
std::vector<char*> CStrings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// Standard input is always /dev/null. With no log_path, stdout and stderr go to pipes returned in
// child.out and child.err; otherwise both append to the log file and no pipes are made.
Child StartChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
                 const std::string& log_path) {
  Child child;
  if (argv.empty()) {
    child.error = "empty command line";
    return child;
  }
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto 1 and 2 gives the child
  // descriptors without that flag.
  if (log_path.empty() && (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)) {
    child.error = std::string("pipe: ") + std::strerror(errno);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) close(fd);
    }
    return child;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (log_path.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Done after the open, so stderr shares the log file's description and offset with stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // The child starts with default signal handling and nothing blocked, whatever the test runner set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // With POSIX_SPAWN_SETSIGDEF and a full set, every signal is reset to its default action in the
  // child.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // Copies, because CStrings needs writable strings that live until posix_spawn returns.
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = env;
  const std::string program = ResolveProgram(argv[0], env);
  auto arg_pointers = CStrings(args);
  auto env_pointers = CStrings(vars);
  const int result =
      posix_spawn(&child.pid, program.c_str(), &actions, &attributes, arg_pointers.data(), env_pointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);

  // The parent closes its write ends, so reads see end of file once the child and anything it
  // started close theirs.
  if (log_path.empty()) {
    close(out_pipe[1]);
    close(err_pipe[1]);
  }
  // posix_spawn returns the error number instead of setting errno.
  if (result != 0) {
    child.pid = -1;
    child.error = "cannot start " + program + ": " + std::strerror(result);
    if (log_path.empty()) {
      close(out_pipe[0]);
      close(err_pipe[0]);
    }
    return child;
  }
  if (log_path.empty()) {
    child.out = out_pipe[0];
    child.err = err_pipe[0];
  }
  return child;
}

// Polls every 5 ms and returns the raw wait status. A timeout of 0 checks once; nullopt means
// still running at the deadline, or a waitpid error other than EINTR.
std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// -1 for a child that did not exit normally, such as one killed by a signal.
int ExitCode(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

// False once both descriptors are closed, true otherwise, even when nothing arrived within wait.
// poll ignores a negative descriptor, so a closed stream is simply skipped.
bool ReadAvailable(int& out_fd, int& err_fd, std::string& out, std::string& err, std::chrono::milliseconds wait) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int* owners[2] = {&out_fd, &err_fd};
  std::string* texts[2] = {&out, &err};
  if (out_fd < 0 && err_fd < 0) return false;
  if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) return true;
  char buffer[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      texts[i]->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fds[i].fd);
      *owners[i] = -1;
    }
  }
  return out_fd >= 0 || err_fd >= 0;
}

}  // namespace detail

// env holds changes to the current environment, merged by MergeEnvironment.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& cwd, std::chrono::milliseconds timeout) {
  ProcessResult result;
  auto child = detail::StartChild(argv, detail::MergeEnvironment(env), cwd);
  if (child.pid < 0) {
    result.err = child.error;
    return result;
  }
  const auto deadline = Clock::now() + timeout;
  // Reading stops at the deadline, when both pipes close, or 500 ms after the child is seen to
  // exit, whichever comes first.
  auto stop_reading = deadline;
  std::optional<int> status;
  while (Clock::now() < stop_reading &&
         detail::ReadAvailable(child.out, child.err, result.out, result.err, std::chrono::milliseconds(20))) {
    if (!status) {
      status = detail::WaitChild(child.pid, std::chrono::milliseconds(0));
      // A grandchild may hold the pipes open; what the child itself wrote is in them by now.
      if (status) stop_reading = std::min(deadline, Clock::now() + std::chrono::milliseconds(500));
    }
  }
  // The pipes may close before the child exits; the rest of the timeout is then spent waiting for
  // it.
  if (!status) {
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    status = detail::WaitChild(child.pid, std::chrono::duration_cast<std::chrono::milliseconds>(left));
  }
  if (!status) {
    result.timed_out = true;
    // The killed child is reaped for up to 10 seconds, so no zombie is left behind.
    kill(child.pid, SIGKILL);
    status = detail::WaitChild(child.pid, std::chrono::seconds(10));
  }
  for (int fd : {child.out, child.err}) {
    if (fd >= 0) close(fd);
  }
  // -1 when the child was killed or could not be reaped.
  result.exit_code = status ? detail::ExitCode(*status) : -1;
  return result;
}

}  // namespace vexilo::test
