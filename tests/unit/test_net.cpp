// Outgoing requests against a plain HTTP server on loopback, the port test, the instance
// probe, and the machine's addresses in a network namespace of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "build_linux.h"
#include "bxconfig.h"
#include "bxnet.h"
#include "harness.h"

namespace vexilo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Builds a complete HTTP/1.1 response. The reason phrase is always "X", so only the status code
// carries meaning. Each entry in extra_headers must end in "\r\n", because it goes in before the
// blank line. For example, Answer(200, "hi") gives "HTTP/1.1 200 X\r\nContent-Length:
// 2\r\nConnection: close\r\n\r\nhi".
std::string Answer(int status, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// A server on 127.0.0.1 that answers one connection at a time with the raw answer of the
// request's path; a path without an answer (nullopt) is read and never answered.
class LoopbackServer {
 public:
  // The port stays zero in the zero-initialised address, so the kernel picks a free loopback port,
  // and getsockname reads it back. If any step fails, no thread is started and port_ stays 0.
  explicit LoopbackServer(std::map<std::string, std::optional<std::string>> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
    // The thread starts only after the listener and the stop pipe both exist, since Serve polls
    // both.
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    // One byte on the stop pipe wakes the serving thread's Wait. The thread is joined before any
    // descriptor is closed, so it never polls a closed or reused descriptor.
    if (stop_[1] >= 0 && ::write(stop_[1], "x", 1) != 1) ADD_FAILURE() << "cannot stop the server";
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Readable (true) or told to stop (false).
  bool Wait(int fd) const {
    // Polls the given socket and the read end of the stop pipe together, with no time limit.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // A failed poll, for instance one interrupted by a signal, is simply retried.
    while (::poll(fds, 2, -1) < 0) {
    }
    // Stop wins even when the socket is readable too. The pipe is never drained, so once stopped,
    // every later Wait returns false.
    return (fds[1].revents & POLLIN) == 0;
  }

  void Serve() {
    while (Wait(listener_)) {
      // A failed accept does not end the loop; the next Wait decides whether to go on.
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      // Reading ends at the blank line after the headers, so any request body is left unread.
      while (request.find("\r\n\r\n") == std::string::npos && Wait(fd)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the client closed the connection and a negative value means an error; either
        // way the partial request is used as it is.
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      const auto first_space = request.find(' ');
      // The path is the text between the first and second spaces of the request line, so "GET /ok
      // HTTP/1.1" gives "/ok".
      const std::string path = request.substr(first_space + 1, request.find(' ', first_space + 1) - first_space - 1);
      const auto answer = answers_.find(path);
      if (answer == answers_.end()) {
        const std::string text = Answer(404, "no such path");
        (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      } else if (answer->second) {
        (void)::send(fd, answer->second->data(), answer->second->size(), MSG_NOSIGNAL);
      } else {
        // For a nullopt answer the connection is drained until the client closes it or the server
        // is told to stop, and it is never answered.
        while (Wait(fd) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
      }
      ::close(fd);
    }
  }

  std::map<std::string, std::optional<std::string>> answers_;
  int listener_ = -1;
  // Index 0 is the read end polled by Wait and index 1 is written by the destructor; -1 means the
  // pipe was never created.
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// DoRequest

TEST(DoRequest, BodyOfA200AnswerOnly) {
  // "/cut" announces 100 body bytes, sends 7 and closes the connection.
  const LoopbackServer server({
      {"/ok", Answer(200, "hello")},
      {"/empty", Answer(200, "")},
      {"/missing", Answer(404, "not here")},
      {"/created", Answer(201, "made")},
      {"/failed", Answer(500, "oops")},
      {"/moved", Answer(302, "", "Location: /ok\r\n")},
      {"/moved-away", Answer(301, "", "Location: /failed\r\n")},
      {"/binary", Answer(200, std::string("a\0b", 3))},
      // The body breaks off: what was read so far.
      {"/cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial"},
  });
  const struct {
    std::string url;
    std::string body;
  } cases[] = {
      {server.Url("/ok"), "hello"},
      {server.Url("/empty"), ""},
      {server.Url("/missing"), ""},
      {server.Url("/created"), ""},
      {server.Url("/failed"), ""},
      {server.Url("/moved"), "hello"},
      {server.Url("/moved-away"), ""},
      {server.Url("/binary"), std::string("a\0b", 3)},
      {server.Url("/cut"), "partial"},
      {"http://127.0.0.1:" + std::to_string(test::FreePort()) + "/ok", ""},
      {"not a url", ""},
      {"", ""},
  };
  // Only a 200 answer yields its body: 201, 404 and 500 give "". The 302 is followed to "/ok",
  // while the 301 leads to "/failed" and so gives "". A FreePort URL has no listener and gives "",
  // as do a malformed URL and an empty one.
  for (const auto& c : cases) EXPECT_EQ(DoRequest({{"url", c.url}, {"timeout", "5"}}), c.body) << c.url;
  // Without a "url" key the result is "". The two calls below show that a missing or empty
  // "timeout" still completes a request.
  EXPECT_EQ(DoRequest({}), "");
  EXPECT_EQ(DoRequest({{"url", server.Url("/ok")}}), "hello");
  EXPECT_EQ(DoRequest({{"url", server.Url("/ok")}, {"timeout", ""}}), "hello");
}

TEST(DoRequest, GivesUpAtItsTimeLimit) {
  // The server reads the "/hang" request and never answers, so only the time limit can end the
  // call.
  const LoopbackServer server({{"/hang", std::nullopt}});
  const auto start = Clock::now();
  EXPECT_EQ(DoRequest({{"url", server.Url("/hang")}, {"timeout", "5"}}), "");
  const auto elapsed = Clock::now() - start;
  // The window of 4.5 s to 9 s around the 5-second limit leaves room for scheduling delays in both
  // directions.
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LT(elapsed, 9s);
}

// ---------------------------------------------------------------------------------------
// IsPortFree

int Listen(int family, const std::string& address, int port, bool listening = true) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int ok = -1;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    // With IPV6_V6ONLY off, a socket bound to "::" holds the port for IPv4 as well (dual stack).
    const int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // With listening false the socket is only bound, which still holds the port, and that is the
  // case the holder table checks.
  if (ok != 0 || (listening && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(IsPortFree, FalseWhileAnyoneHoldsThePort) {
  const struct {
    std::string name;
    int family;
    std::string address;
    bool listening;
  } holders[] = {
      {"all IPv4 addresses", AF_INET, "0.0.0.0", true},
      {"IPv4 loopback", AF_INET, "127.0.0.1", true},
      {"bound, not listening", AF_INET, "0.0.0.0", false},
      {"all addresses, dual stack", AF_INET6, "::", true},
      {"IPv6 loopback", AF_INET6, "::1", true},
  };
  for (const auto& h : holders) {
    SCOPED_TRACE(h.name);
    // Each holder gets a fresh free port, so the cases do not depend on each other's sockets
    // closing.
    const int port = test::FreePort();
    const int fd = Listen(h.family, h.address, port, h.listening);
    if (fd < 0) {
      ADD_FAILURE() << "cannot hold port " << port << " on " << h.address;
      continue;
    }
    EXPECT_FALSE(IsPortFree(std::to_string(port)));
    ::close(fd);
    EXPECT_TRUE(IsPortFree(std::to_string(port)));
    // Nothing of the test stays open: a plain listener gets the port at once.
    const int again = Listen(AF_INET6, "::", port);
    EXPECT_GE(again, 0);
    if (again >= 0) ::close(again);
  }
}

TEST(IsPortFree, TextThatNamesNoPort) {
  // "70000" is above 65535, "-1" is negative, and "80a" has trailing text; each must be reported
  // as not free.
  for (const std::string port : {"abc", "70000", "-1", "80a"}) EXPECT_FALSE(IsPortFree(port)) << port;
  EXPECT_TRUE(IsPortFree("0"));  // any free port
}

// ---------------------------------------------------------------------------------------
// IsServerRunning: the probe asks the port of the preferences, so the test keeps its
// preferences under a HOME of its own (development mode in a working folder of its own).

class ProbeFolders : public ::testing::Test {
 protected:
  // LoadDefaultConfig runs after both the chdir and the HOME change, so the configuration is read
  // from these new folders. The work folder gets an empty file named islocalhost.
  void SetUp() override {
    char buf[PATH_MAX];
    // If getcwd fails, old_cwd_ is empty, and the chdir in TearDown then fails its EXPECT.
    old_cwd_ = ::getcwd(buf, sizeof buf) ? buf : "";
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    test::MakeDirs(dir_.path() + "/work");
    test::MakeDirs(dir_.path() + "/home/.local/share");
    test::WriteFile(dir_.path() + "/work/islocalhost", "");
    ASSERT_EQ(::chdir((dir_.path() + "/work").c_str()), 0);
    ::setenv("HOME", (dir_.path() + "/home").c_str(), 1);
    LoadDefaultConfig();
  }
  // Restores the working folder and HOME, then reloads the configuration, so later tests see the
  // folders they started with.
  void TearDown() override {
    EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    ::setenv("HOME", old_home_.c_str(), 1);
    LoadDefaultConfig();
  }

 private:
  // dir_ is declared first, so it is destroyed last, after TearDown has left the folder and the
  // members above it are gone.
  test::TempDir dir_{"vxnet"};
  std::string old_cwd_, old_home_;
};

using IsServerRunningTest = ProbeFolders;

// The answer body counts as running only when the whitespace around it is trimmed and the rest
// equals "Vexilo" exactly, case included. The right body under a 404 status does not count.
TEST_F(IsServerRunningTest, TrimmedAnswerMustBeTheProductWord) {
  const struct {
    std::string answer;
    bool running;
  } cases[] = {
      {Answer(200, "Vexilo"), true},
      {Answer(200, "Vexilo\n"), true},
      {Answer(200, " \tVexilo\r\n"), true},
      {Answer(200, "vexilo"), false},
      {Answer(200, "VEXILO"), false},
      {Answer(200, "Vexilo!"), false},
      {Answer(200, "1"), false},
      {Answer(404, "Vexilo"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case gets its own server and port, and SetPreference points the probe at that port
    // before it runs.
    const LoopbackServer server({{"/default/running", c.answer}});
    const std::string port = std::to_string(server.port());
    SetPreference("port", port);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(IsServerRunning(), c.running);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // When the probe finds a running server it prints this exact line with the port; when it does
    // not, it prints nothing.
    EXPECT_EQ(out, c.running ? "Public:  App \"Vexilo\" is running running on port " + port + "\n" : "");
  }
  // A port with no listener at all must read as not running.
  SetPreference("port", std::to_string(test::FreePort()));
  EXPECT_FALSE(IsServerRunning());
}

// ---------------------------------------------------------------------------------------
// The machine's identity

TEST(GetHostname, TheKernelsNodeName) {
  // The kernel file ends in a newline, which GetHostname's result does not include, so trailing
  // newlines are removed before comparing.
  std::string expected = test::ReadFile("/proc/sys/kernel/hostname");
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(GetHostname(), expected);
}

// Runs in a child that enters a network namespace of its own, adds addresses step by step
// and compares; a mismatch is written to standard error and fails the exit status.
void CompareAddressesInOwnNamespace() {
  // unshare can be refused, for example without privileges. Exit code 2 then tells this setup
  // failure apart from the code 1 of a mismatch.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare failed\n");
    std::_Exit(2);
  }
  const struct {
    std::vector<std::string> ip_args;  // what to add before the comparison; empty: nothing
    std::vector<std::string> addresses;
  } steps[] = {
      {{}, {}},                                                             // loopback down
      {{"link", "set", "lo", "up"}, {}},                                    // 127.0.0.1 and ::1
      {{"addr", "add", "fd00::1/64", "dev", "lo"}, {}},                     // IPv6 only besides
      {{"addr", "add", "127.5.5.5/8", "dev", "lo"}, {}},                    // still loopback
      {{"addr", "add", "10.77.0.5/24", "dev", "lo"}, {"10.77.0.5"}},        // qualifies
      {{"addr", "add", "169.254.3.4/16", "dev", "lo"}, {"10.77.0.5", "169.254.3.4"}},  // link-local kept
  };
  bool ok = true;
  for (const auto& step : steps) {
    if (!step.ip_args.empty()) {
      std::vector<std::string> command = {"ip"};
      command.insert(command.end(), step.ip_args.begin(), step.ip_args.end());
      // Output from ip is printed only as a diagnostic; whether the step passes is decided solely
      // by the comparison below.
      const std::string result = RunCommand2(command);
      if (!result.empty()) std::fprintf(stderr, "ip: %s\n", result.c_str());
    }
    const auto addresses = GetLocalIPs();
    // GetLocalIP must give the first address of the list, or "" when the list is empty.
    const std::string first = step.addresses.empty() ? "" : step.addresses.front();
    if (addresses != step.addresses || GetLocalIP() != first) {
      ok = false;
      std::string got;
      for (const auto& a : addresses) got += a + " ";
      std::fprintf(stderr, "after '%s': got [%s], first '%s'\n",
                   step.ip_args.empty() ? "" : step.ip_args.back().c_str(), got.c_str(), GetLocalIP().c_str());
    }
  }
  // _Exit does not flush stdio buffers, so stderr is flushed by hand first; otherwise the
  // diagnostics could be lost.
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

TEST(GetLocalIPsDeathTest, LoopbackAndIPv6AddressesDontQualify) {
  // A throwaway namespace tried with the unshare tool shows whether namespaces and ip work here;
  // if they do not, the test is skipped instead of failing.
  const auto probe = test::RunProcess({"unshare", "--net", "ip", "addr", "add", "10.77.0.5/24", "dev", "lo"});
  if (probe.exit_code != 0) GTEST_SKIP() << "no network namespaces here: " << probe.err;
  // The threadsafe style runs the child as a new process of the test binary, so unshare changes
  // only the child's network and the test process keeps its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only the exit code matters; the empty pattern accepts whatever the child writes to stderr.
  EXPECT_EXIT(CompareAddressesInOwnNamespace(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vexilo
