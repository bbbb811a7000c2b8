// The command line and the single-instance start-up, seen from outside: the real executable
// in a program folder of its own, the desktop's browser replaced by a recording xdg-open,
// real CUPS for opened print files, and the usage report caught by a stand-in of the
// remote service inside a network namespace of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace vexilo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string UsageOf(const std::string& program) {
  return "Usage of " + program +
         ":\n  -action string\n    \taction=\"open\", action=\"install\", action=\"uninstall\"\n";
}

std::string StartLine(int port) {
  return "Starting web server. Open http://localhost:" + std::to_string(port) + " on your browser";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The messages of the "Public: " lines, in the order written.
std::vector<std::string> Messages(const std::string& out) {
  std::vector<std::string> messages;
  for (const auto& line : Lines(out)) {
    if (line.rfind("Public:  ", 0) == 0) messages.push_back(line.substr(9));
  }
  return messages;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every expected message appears, in this order (other messages may come between them).
::testing::AssertionResult InOrder(const std::string& out, const std::vector<std::string>& expected) {
  const auto messages = Messages(out);
  auto at = messages.begin();
  for (const auto& want : expected) {
    at = std::find(at, messages.end(), want);
    if (at == messages.end()) {
      return ::testing::AssertionFailure() << "\"" << want << "\" missing or out of order in:\n" << out;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// xdg-open stand-in on the PATH: appends each address it is given to a file.
class Browser {
 public:
  Browser() : dir_("vxbrowser") {
    WriteFile(dir_.path() + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record() + "'\n", 0755);
  }
  std::map<std::string, std::string> Env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", dir_.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
  }
  // What was opened so far, after waiting up to `wait` for at least one address.
  std::string Opened(std::chrono::milliseconds wait = 0ms) const {
    // The shell creates the file before it writes the line.
    const auto deadline = Clock::now() + wait;
    std::string opened = ReadFile(record());
    while ((opened.empty() || opened.back() != '\n') && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      opened = ReadFile(record());
    }
    return opened;
  }

 private:
  std::string record() const { return dir_.path() + "/opened.txt"; }
  TempDir dir_;
};

Agent::Options Start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  Agent::Options options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.wait_ready = false;
  return options;
}

// ---------------------------------------------------------------------------------------
// Options that end the process before anything is served.

TEST(CommandLine, HelpAndBadOptionsWriteTheUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error_names;  // the option named by the error line; empty: no error line
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-h", "-bogus"}, 0, ""},
      {{"-bogus"}, 2, "-bogus"},
      {{"--bogus=1"}, 2, "-bogus"},
      {{"-action"}, 2, "-action"},
      {{"--action"}, 2, "-action"},
      {{"-action=open", "-x"}, 2, "-x"},
      {{"-act=open"}, 2, "-act"},
      {{"-a", "open"}, 2, "-a"},
      {{"-hel"}, 2, "-hel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Agent agent(Start(c.args));
    const std::string usage = UsageOf(agent.exe_path());
    EXPECT_EQ(agent.Wait(10s), c.status);
    if (!agent.WaitForOutput(usage, 2s)) {
      ADD_FAILURE() << "no usage listing; stderr:\n" << agent.Stderr();
      continue;
    }
    const auto err = agent.Stderr();
    if (c.error_names.empty()) {
      EXPECT_EQ(err, usage);
    } else {
      const auto lines = Lines(err);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(err, lines[0] + "\n" + usage);
      EXPECT_NE(lines[0].find(c.error_names), std::string::npos) << lines[0];
    }
    // The start-up lines come first; nothing is served.
    const auto messages = Messages(agent.Stdout());
    ASSERT_FALSE(messages.empty()) << agent.Stdout();
    EXPECT_EQ(messages[0], "Current bin: Vexilo_Brivaxo");
    EXPECT_EQ(agent.Stdout().find("Starting web server"), std::string::npos) << agent.Stdout();
  }
}

// ---------------------------------------------------------------------------------------
// A first argument that is neither an accepted action nor a readable file: a normal start.

TEST(CommandLine, UnknownActionOrUnreadableFileStartsNormally) {
  TempDir files("vxcli");
  const std::vector<std::vector<std::string>> cases = {
      {"-action=foo"},
      {"--action", "Open"},  // actions are compared exactly
      {"missing.vexilo"},
      {files.path()},  // a folder can be opened but not read
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Agent::Options options;
    options.args = args;
    Agent agent(options);
    ASSERT_TRUE(agent.Running());
    ASSERT_TRUE(agent.WaitForOutput(StartLine(agent.port()))) << agent.Stdout();
    EXPECT_TRUE(InOrder(agent.Stdout(), {"Unknown/Invalid action", "Open with detected...", "Open with error",
                                         StartLine(agent.port())}));
    EXPECT_FALSE(Contains(Messages(agent.Stdout()), "File sent to printer"));
    EXPECT_EQ(HttpGet(agent.Url("/print/status")).status, 200);
  }
}

// ---------------------------------------------------------------------------------------
// The desktop opens a print file with the agent: the print entry runs "<bin> %f", so the file's
// path is the only argument. The whole file goes to the default printer and nothing is served.

TEST(CommandLine, OpenedFileIsPrintedWithoutServing) {
  PrivateCups cups;
  ASSERT_TRUE(cups.ok());
  TempDir files("vxcli");
  const std::string label = "^XA^FO50,50^A0N,40,40^FDA\xC3\xA7\xC3\xA3o 1/2^FS^XZ\r\n^XA^FDsecond^FS^XZ\n";
  WriteFile(files.path() + "/label.vexilo", label);
  // The agent's working directory is <program folder>/work, two levels below /tmp.
  const std::string relative = "../../" + files.path().substr(5) + "/label.vexilo";
  struct Case {
    std::string name;
    std::string path;
  };
  const std::vector<Case> cases = {{"absolute", files.path() + "/label.vexilo"}, {"relative", relative}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = "vx_" + c.name;
    cups.AddRawQueue(queue);
    auto options = Start({c.path}, cups.Env());
    options.preferences_json = R"("default_printer":")" + queue + "\"";
    Agent agent(options);
    EXPECT_EQ(agent.Wait(60s), 0) << agent.Stdout() << agent.Stderr();
    ASSERT_TRUE(agent.WaitForOutput("Print on " + queue)) << agent.Stdout();
    EXPECT_TRUE(InOrder(agent.Stdout(), {"Unknown/Invalid action", "Open with detected...", "File sent to printer",
                                         "Print on " + queue}));
    EXPECT_EQ(agent.Stdout().find("Starting web server"), std::string::npos) << agent.Stdout();
    EXPECT_EQ(cups.Jobs(queue), std::vector<std::string>{label});
  }
}

// ---------------------------------------------------------------------------------------
// A second start on a port that a running agent serves hands over to it and ends.

TEST(SingleInstance, SecondStartHandsOverToTheRunningAgent) {
  Agent first;
  ASSERT_TRUE(first.Running());
  const int p = first.port();
  const std::string port = std::to_string(p);
  struct Case {
    std::vector<std::string> args;
    bool opens_browser;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"--action=open"}, true},
      {{"-action", "open_run"}, true},
      {{"open"}, true},
      {{"-action=foo"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Browser browser;
    auto options = Start(c.args, browser.Env());
    options.port = p;
    Agent second(options);
    EXPECT_EQ(second.Wait(), 0);
    ASSERT_TRUE(second.WaitForOutput("App is already running. Bye... \n")) << second.Stdout();
    std::vector<std::string> expected = {"port " + port + " is being used", "Check if app is using the port (1)",
                                         "App \"Vexilo\" is running running on port " + port};
    if (c.opens_browser) expected.push_back("Open browser");
    expected.push_back("App is already running. Bye... ");
    EXPECT_TRUE(InOrder(second.Stdout(), expected));
    const auto messages = Messages(second.Stdout());
    EXPECT_EQ(Contains(messages, "Open browser"), c.opens_browser) << second.Stdout();
    EXPECT_FALSE(Contains(messages, "Check again if app is using the port (2)")) << second.Stdout();
    EXPECT_EQ(second.Stdout().find("Starting web server"), std::string::npos) << second.Stdout();
    EXPECT_EQ(browser.Opened(c.opens_browser ? 10s : 0s), c.opens_browser ? "http://localhost:" + port + "\n" : "");
  }
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(HttpGet(first.Url("/print/status")).status, 200);
}

// A port held by a program that isn't the agent: three probes two seconds apart, then the
// start goes on and the server's bind fails.
TEST(SingleInstance, PortHeldByAnotherProgram) {
  // Bound without SO_REUSEADDR and not listening: nothing answers, and nobody else can bind.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int p = ntohs(address.sin_port);
  const std::string port = std::to_string(p);

  Browser browser;
  auto options = Start({"--action=open"}, browser.Env());
  options.port = p;
  const auto started = Clock::now();
  Agent agent(options);
  EXPECT_EQ(agent.Wait(), 0);
  const auto elapsed = Clock::now() - started;
  const std::string error = "Error:  listen tcp :" + port + ": bind: ";
  ASSERT_TRUE(agent.WaitForOutput(error)) << agent.Stdout();
  ::close(holder);

  EXPECT_TRUE(InOrder(agent.Stdout(), {"port " + port + " is being used", "Check if app is using the port (1)",
                                       "Check again if app is using the port (2)",
                                       "Check again if app is using the port (3)",
                                       "Port is busy. Will try and start the server anyway...", StartLine(p)}));
  const auto lines = Lines(agent.Stdout());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind(error, 0), 0u) << agent.Stdout();
  EXPECT_GT(lines.back().size(), error.size());
  EXPECT_FALSE(Contains(Messages(agent.Stdout()), "Check again if app is using the port (4)"));
  EXPECT_GE(elapsed, 3500ms);  // two waits of two seconds between the probes
  EXPECT_EQ(browser.Opened(), "");
}

// ---------------------------------------------------------------------------------------
// "open" on a free port: the waiting loop probes once a second until this copy answers.

TEST(WaitingLoop, OpensTheBrowserOnceTheAgentAnswers) {
  const std::vector<std::vector<std::string>> cases = {{"--action=open"}, {"-action=open_run"}, {"open"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Browser browser;
    Agent::Options options;
    options.args = args;
    options.env = browser.Env();
    Agent agent(options);
    ASSERT_TRUE(agent.Running());
    const std::string port = std::to_string(agent.port());
    ASSERT_TRUE(agent.WaitForOutput("App is running... opening browser", 20s)) << agent.Stdout();
    EXPECT_EQ(browser.Opened(10s), "http://localhost:" + port + "\n");
    const auto out = agent.Stdout();
    EXPECT_TRUE(InOrder(out, {"Waiting for app start..", StartLine(agent.port())}));
    EXPECT_TRUE(InOrder(out, {"Waiting for app start..", "Checking (1)",
                              "App \"Vexilo\" is running running on port " + port,
                              "App is running... opening browser"}));
    // The ticks count up from 1 without gaps.
    int ticks = 0;
    for (const auto& message : Messages(out)) {
      if (message.rfind("Checking (", 0) == 0) {
        EXPECT_EQ(message, "Checking (" + std::to_string(++ticks) + ")");
      }
    }
    EXPECT_GE(ticks, 1);
    EXPECT_FALSE(Contains(Messages(out), "App is not running... bye"));
    EXPECT_TRUE(agent.Running());
    EXPECT_EQ(HttpGet(agent.Url("/print/status")).status, 200);
  }
}

// The probe reads the port from the preferences each time; pointed at a silent port it never
// succeeds, and after 15 ticks the loop ends the whole process although its server runs.
TEST(WaitingLoop, GivesUpAfterFifteenTicks) {
  Browser browser;
  Agent agent(Start({"--action=open"}, browser.Env()));
  ASSERT_TRUE(agent.WaitForOutput("Waiting for app start..")) << agent.Stdout();
  WriteFile(agent.user_dir() + "/preferences.txt", "{\"port\":\"" + std::to_string(FreePort()) + "\"}");
  EXPECT_EQ(agent.Wait(40s), 0);
  ASSERT_TRUE(agent.WaitForOutput("App is not running... bye")) << agent.Stdout();
  std::vector<std::string> expected = {"Waiting for app start.."};
  for (int n = 1; n <= 15; ++n) expected.push_back("Checking (" + std::to_string(n) + ")");
  expected.push_back("App is not running... bye");
  EXPECT_TRUE(InOrder(agent.Stdout(), expected));
  EXPECT_FALSE(Contains(Messages(agent.Stdout()), "Checking (16)"));
  EXPECT_FALSE(Contains(Messages(agent.Stdout()), "App is running... opening browser"));
  EXPECT_EQ(browser.Opened(), "");
}

// ---------------------------------------------------------------------------------------
// The usage report in development mode goes to the development base URL, 127.0.0.1:8299.
// The agent runs in a network namespace of its own so that no other test shares that port;
// a bridge without ports there gives it one known non-loopback address.

constexpr const char* kNamespaceAddress = "198.51.100.7";

class NetNamespace {
 public:
  NetNamespace() : name_("vxcli" + std::to_string(::getpid())) {
    ok_ = Ip({"netns", "add", name_}) && Ip({"-n", name_, "link", "set", "lo", "up"}) &&
          Ip({"-n", name_, "link", "add", "vx0", "type", "bridge"}) &&
          Ip({"-n", name_, "addr", "add", std::string(kNamespaceAddress) + "/24", "dev", "vx0"}) &&
          Ip({"-n", name_, "link", "set", "vx0", "up"});
  }
  ~NetNamespace() { Ip({"netns", "del", name_}); }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  bool Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    const auto result = RunProcess(args);
    if (result.exit_code != 0) ADD_FAILURE() << ::testing::PrintToString(args) << ": " << result.err;
    return result.exit_code == 0;
  }
  std::string name_;
  bool ok_ = false;
};

// The remote service's stand-in: records the target of each request and answers 200 "ok",
// but only after Release(), so the test can look at the agent while it waits for the answer.
class RemoteService {
 public:
  RemoteService(const std::string& netns, int port) {
    thread_ = std::thread([this, netns, port] { Serve(netns, port); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::kStarting; });
  }
  ~RemoteService() {
    stop_ = true;
    Release();
    thread_.join();
  }
  bool ok() const { return state_ == State::kListening; }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The targets received so far, after waiting up to `wait` for at least `count`.
  std::vector<std::string> Targets(size_t count, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return targets_.size() >= count; });
    return targets_;
  }

 private:
  enum class State { kStarting, kListening, kFailed };

  void Serve(const std::string& netns, int port) {
    // setns changes the namespace of this thread only; the socket stays in it.
    const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) ::close(ns);
    const int fd = entered ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool listening =
        fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0;
    {
      std::lock_guard lock(mutex_);
      state_ = listening ? State::kListening : State::kFailed;
      changed_.notify_all();
    }
    while (listening && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) Answer(client);
    }
    if (fd >= 0) ::close(fd);
  }

  void Answer(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    {
      std::unique_lock lock(mutex_);
      if (first_space != std::string::npos && second_space != std::string::npos) {
        targets_.push_back(head.substr(first_space + 1, second_space - first_space - 1));
      }
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!::write(client, answer.data(), answer.size());
    ::close(client);
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kStarting;
  bool released_ = false;
  std::vector<std::string> targets_;
};

TEST(UsageReport, SentToTheDevelopmentServiceBeforeServing) {
  NetNamespace netns;
  ASSERT_TRUE(netns.ok());
  RemoteService service(netns.name(), 8299);
  ASSERT_TRUE(service.ok());

  Agent::Options options;
  options.dev_mode = true;
  options.wait_ready = false;  // its port is only reachable inside the namespace
  options.prefix = {"ip", "netns", "exec", netns.name()};
  Agent agent(options);

  const auto targets = service.Targets(1, 20s);
  ASSERT_EQ(targets.size(), 1u) << agent.Stdout();
  // The report is waited for before the server starts.
  EXPECT_FALSE(agent.WaitForOutput("Starting web server", 1s)) << agent.Stdout();
  service.Release();
  EXPECT_TRUE(agent.WaitForOutput(StartLine(agent.port()))) << agent.Stdout();
  EXPECT_TRUE(InOrder(agent.Stdout(), {"Running on localhost!", StartLine(agent.port())}));

  struct stat exe {};
  ASSERT_EQ(::stat(agent.exe_path().c_str(), &exe), 0);
  utsname host{};
  ASSERT_EQ(::uname(&host), 0);
  EXPECT_EQ(targets[0], std::string("/api/ping?i=") + kNamespaceAddress + "&h=" + host.nodename +
                            "&v=2&b=261122_195050&p=" + std::to_string(agent.port()) +
                            "&m=6&t=" + std::to_string(exe.st_mtime) + "&o=Linux");
  // One report per start; the next one comes with the daily reset.
  EXPECT_EQ(service.Targets(2, 500ms).size(), 1u);
}

}  // namespace
}  // namespace vexilo::test
