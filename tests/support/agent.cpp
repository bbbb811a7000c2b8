// The real agent executable, copied into a program folder of its own for each test.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "harness.h"

#ifndef VEXILO_AGENT_BIN
#error "VEXILO_AGENT_BIN must name the agent executable"
#endif

namespace vexilo::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Compact, keys in ascending order, "<" ">" "&" escaped: the way the agent itself writes the file.
std::string PreferencesText(const std::string& members, int port) {
  // Starting from an empty object means empty members still produce a file. For example, members
  // "lang":"pt_BR" and port 8300 give {"lang":"pt_BR","port":"8300"}. nlohmann::json keeps object
  // keys sorted, and the port is stored as a string.
  nlohmann::json object = nlohmann::json::object();
  if (!members.empty()) {
    // Parsing with exceptions off returns a discarded value on bad input, so is_object() is false.
    // The failure is then reported and the file still gets its port.
    object = nlohmann::json::parse("{" + members + "}", nullptr, false);
    if (!object.is_object()) {
      ADD_FAILURE() << "preferences_json is not a list of JSON members: " << members;
      object = nlohmann::json::object();
    }
  }
  // A "port" given in the members is kept as written, whatever its JSON type.
  if (!object.contains("port")) object["port"] = std::to_string(port);
  std::string text;
  for (char c : object.dump()) {
    if (c == '<') {
      text += "\\u003c";
    } else if (c == '>') {
      text += "\\u003e";
    } else if (c == '&') {
      text += "\\u0026";
    } else {
      text += c;
    }
  }
  return text;
}

// The port that the agent will read from its preferences: a numeric "port" member wins,
// an empty or missing one means the built-in default.
int PortFromPreferences(const std::string& members, int fallback) {
  // Traced cases: no members, or no "port" member, give the port that PreferencesText wrote. A
  // numeric 9000, "" or "abc" (stoi throws) give 8201. "9100" gives 9100, and "12ab" gives 12
  // because stoi stops at the first non-digit.
  if (members.empty()) return fallback;
  const auto object = nlohmann::json::parse("{" + members + "}", nullptr, false);
  if (!object.is_object() || !object.contains("port")) return fallback;
  const auto& port = object["port"];
  if (!port.is_string()) return 8201;
  try {
    return port.get<std::string>().empty() ? 8201 : std::stoi(port.get<std::string>());
  } catch (const std::exception&) {
    return 8201;
  }
}

}  // namespace

// State shared by the test thread and the reader thread. The mutex guards the output strings and
// wait_status.
struct Agent::Impl {
  std::unique_ptr<TempDir> dir;
  detail::Child child;

  mutable std::mutex mutex;  // guards everything below
  mutable std::condition_variable output_changed;
  std::string out;
  std::string err;
  std::optional<int> wait_status;  // set once the process has been reaped
  bool reader_done = false;

  // Read by the reader loop without the mutex and set only by the destructor.
  std::atomic<bool> stop_reading{false};
  std::thread reader;

  // Polls both pipes in 50 ms slices and appends under the lock. It wakes WaitForOutput and the
  // destructor on every change. It ends once ReadAvailable reports both ends closed, or when
  // stop_reading is set.
  void ReadOutput() {
    while (!stop_reading) {
      std::string new_out;
      std::string new_err;
      const bool open = detail::ReadAvailable(child.out, child.err, new_out, new_err, std::chrono::milliseconds(50));
      if (!new_out.empty() || !new_err.empty()) {
        std::lock_guard lock(mutex);
        out += new_out;
        err += new_err;
        output_changed.notify_all();
      }
      if (!open) break;
    }
    // ReadAvailable sets ends that reached EOF to -1, so only ends still open after a stop_reading
    // exit are closed here.
    for (int fd : {child.out, child.err}) {
      if (fd >= 0) close(fd);
    }
    std::lock_guard lock(mutex);
    reader_done = true;
    output_changed.notify_all();
  }

  // Reaps the process if it ended within timeout; true once it has ended.
  bool Reap(std::chrono::milliseconds timeout) {
    // wait_status is set at most once, so a reaped PID is never waited on again. A child that
    // never started counts as ended.
    std::unique_lock lock(mutex);
    if (wait_status) return true;
    if (child.pid < 0) return true;
    // The lock is dropped for the wait so that Stdout(), Stderr() and the reader are not blocked
    // for up to timeout.
    lock.unlock();
    const auto status = detail::WaitChild(child.pid, timeout);
    lock.lock();
    if (status) wait_status = status;
    return wait_status.has_value();
  }
};

Agent::Agent() : Agent(Options{}) {}

// Any failure is reported through ADD_FAILURE and returns early with pid_ left at -1. Wait(),
// Running() and Kill() then do nothing.
Agent::Agent(Options options) : impl_(std::make_unique<Impl>()), options_(std::move(options)) {
  impl_->dir = std::make_unique<TempDir>("vxa");
  program_dir_ = impl_->dir->path();
  home_ = program_dir_ + "/home";
  work_dir_ = program_dir_ + "/work";
  MakeDirs(home_);
  MakeDirs(work_dir_);

  // A real copy: the agent finds its program folder through /proc/self/exe.
  std::error_code error;
  fs::copy_file(VEXILO_AGENT_BIN, exe_path(), fs::copy_options::overwrite_existing, error);
  if (error) {
    ADD_FAILURE() << "cannot copy " << VEXILO_AGENT_BIN << ": " << error.message();
    return;
  }
  fs::permissions(exe_path(), static_cast<fs::perms>(0755), error);

  port_ = options_.port != 0 ? options_.port : FreePort();
  // The marker must exist before user_dir() is called below, because user_dir() picks its folder
  // by checking for it.
  if (options_.dev_mode) WriteFile(work_dir_ + "/islocalhost", "");
  MakeDirs(user_dir());
  // With a raw file the port is not parsed from it, so port_ stays the option or free port.
  if (!options_.preferences_raw.empty()) {
    WriteFile(user_dir() + "/preferences.txt", options_.preferences_raw);
  } else {
    WriteFile(user_dir() + "/preferences.txt", PreferencesText(options_.preferences_json, port_));
    // Url() must target the port the agent will actually read, which may differ from the one
    // passed in.
    port_ = PortFromPreferences(options_.preferences_json, port_);
  }

  std::vector<std::string> argv = options_.prefix;
  argv.push_back(exe_path());
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  std::map<std::string, std::string> env = {{"HOME", home_}};
  // Options are applied after HOME, so they may override it too.
  for (const auto& [name, value] : options_.env) env[name] = value;
  impl_->child = detail::StartChild(argv, detail::MergeEnvironment(env), work_dir_);
  if (impl_->child.pid < 0) {
    ADD_FAILURE() << impl_->child.error;
    return;
  }
  pid_ = impl_->child.pid;
  // The thread keeps a raw Impl pointer. That is sound only because the destructor joins it before
  // impl_ is destroyed.
  impl_->reader = std::thread([impl = impl_.get()] { impl->ReadOutput(); });

  if (options_.wait_ready && !WaitReady()) {
    ADD_FAILURE() << "the agent did not answer " << Url("/print/status") << "\nstdout:\n"
                  << Stdout() << "\nstderr:\n"
                  << Stderr();
  }
}

Agent::~Agent() {
  // Killing first lets the pipes reach EOF when the agent alone held them.
  Kill();
  if (impl_->reader.joinable()) {
    // Children of the agent may still hold its output pipes; what it wrote itself is there by now.
    {
      std::unique_lock lock(impl_->mutex);
      impl_->output_changed.wait_for(lock, std::chrono::seconds(1), [&] { return impl_->reader_done; });
    }
    // If output is still open after the one-second wait, the reader sees this flag within one 50
    // ms poll.
    impl_->stop_reading = true;
    impl_->reader.join();
  }
}

std::string Agent::exe_path() const { return program_dir_ + "/" + fs::path(VEXILO_AGENT_BIN).filename().string(); }

std::string Agent::user_dir() const {
  // The agent asks for the marker each time, so a test may add or remove it while it runs.
  if (PathExists(work_dir_ + "/islocalhost")) return home_ + "/.local/share/VexiloBrivaxo/data";
  return program_dir_ + "/data";
}

std::string Agent::Url(const std::string& path) const {
  const std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return "http://" + host + ":" + std::to_string(port_) + path;
}

std::string Agent::Stdout() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->out;
}

std::string Agent::Stderr() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->err;
}

bool Agent::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate is checked first under the lock, so text that already arrived returns at once.
  // It searches all accumulated output, not only new output.
  return impl_->output_changed.wait_for(lock, timeout, [&] {
    return impl_->out.find(text) != std::string::npos || impl_->err.find(text) != std::string::npos;
  });
}

bool Agent::WaitReady(std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  // Each probe may take up to its 2-second HTTP timeout, so the deadline can be overrun by about
  // that much. A process that has exited ends the wait early.
  while (Clock::now() < deadline) {
    if (!Running()) return false;
    if (HttpRequest("GET", Url("/print/status"), "", {}, 2).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int Agent::Wait(std::chrono::milliseconds timeout) {
  // -1 covers no process and timeout. After reaping, ExitCode gives -1 for a signal.
  if (pid_ < 0 || !impl_->Reap(timeout)) return -1;
  std::lock_guard lock(impl_->mutex);
  return detail::ExitCode(*impl_->wait_status);
}

// A zero-timeout Reap is a non-blocking check that also reaps a process that has ended.
bool Agent::Running() const { return pid_ >= 0 && !impl_->Reap(std::chrono::milliseconds(0)); }

void Agent::Kill() {
  // Only the agent's own PID is killed. The wait afterwards is what lets Running() report false.
  if (pid_ < 0 || impl_->Reap(std::chrono::milliseconds(0))) return;
  kill(pid_, SIGKILL);
  impl_->Reap(std::chrono::seconds(10));
}

}  // namespace vexilo::test
