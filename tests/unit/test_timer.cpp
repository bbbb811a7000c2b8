// The background timer: the running-time count, its daily reset with the usage report, and
// the timer task itself driven with a short period.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bxconfig.h"
#include "bxtimer.h"

namespace vexilo {
namespace {

using namespace std::chrono_literals;

// A stand-in for the remote service on a loopback port: records each request's target and
// answers 200 at once.
class RemoteService {
 public:
  // The zeroed address has port 0, so the kernel chooses a free loopback port, and getsockname
  // reads it back. If any step fails, the test is marked failed and no serving thread starts.
  RemoteService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "the stand-in service cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is seen within one 50 ms poll timeout. The socket is closed only after the join, so the
  // thread never polls a closed descriptor.
  ~RemoteService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  // Connections are served one at a time. Reading continues until the blank line that ends the
  // headers. The request target is the text between the first and second spaces of the request
  // line.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      const auto from = head.find(' ') + 1;
      {
        // Recorded before the answer, so a caller that got the answer finds it here.
        std::lock_guard lock(mutex_);
        targets_.push_back(head.substr(from, head.find(' ', from) - from));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!::write(client, answer.data(), answer.size());
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
};

class Timer : public ::testing::Test {
 protected:
  // remote_url is pointed at the local service so that reports reach it. RunningTime is reset
  // before and after each test so every test starts from 0.
  void SetUp() override {
    saved_remote_url_ = GetValue("remote_url");
    SetValue("remote_url", service_.base_url());
    SetGlobalInt64("RunningTime", 0);
  }
  void TearDown() override {
    SetValue("remote_url", saved_remote_url_);
    SetGlobalInt64("RunningTime", 0);
  }

  RemoteService service_;
  std::string saved_remote_url_;
};

// Each TimerTick adds 600 to RunningTime. A tick that finds more than 86400 sends one report and
// resets to 0. Tick 144 reaches exactly 86400 and keeps it, and tick 145 resets. 144 ticks after
// that, tick 289 is at 86400 again and tick 290 resets.
TEST_F(Timer, CountsTenMinutesPerTickAndResetsWithAReportAfterADay) {
  struct Checkpoint {
    int ticks;  // ticks since the start
    int64_t running_time;
    size_t reports;
  };
  const std::vector<Checkpoint> checkpoints = {
      {1, 600, 0},   {2, 1200, 0},  {143, 85800, 0}, {144, 86400, 0},  // a day exactly: not past it yet
      {145, 0, 1},   {146, 600, 1}, {289, 86400, 1}, {290, 0, 2},
  };
  int ticks = 0;
  for (const auto& c : checkpoints) {
    while (ticks < c.ticks) {
      TimerTick();
      ++ticks;
    }
    SCOPED_TRACE("after " + std::to_string(ticks) + " ticks");
    EXPECT_EQ(GetGlobalInt64("RunningTime"), c.running_time);
    EXPECT_EQ(service_.targets().size(), c.reports);
  }
  // Each report must have the fixed path, the listed parameters and end with &o=Linux.
  for (const auto& target : service_.targets()) {
    EXPECT_EQ(target.rfind("/api/ping?i=", 0), 0u) << target;
    EXPECT_NE(target.find("&v=2&b=261122_195050&p="), std::string::npos) << target;
    EXPECT_NE(target.find("&m=6&t="), std::string::npos) << target;
    EXPECT_EQ(target.substr(target.size() - 8), "&o=Linux") << target;
  }
}

// The timer task never stops, so it runs in a child process of its own.
void RunTimerAndExit() {
  SetGlobalInt64("RunningTime", 0);
  StartBackgroundTimer(20ms);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const int64_t running = GetGlobalInt64("RunningTime");
    // Every value read must be a whole multiple of 600, so a reader must never see part of a tick.
    if (running % 600 != 0) {
      std::fprintf(stderr, "RunningTime %lld is not a whole number of ticks\n", static_cast<long long>(running));
      std::_Exit(2);
    }
    // _Exit leaves without running destructors or exit handlers while the timer thread is still
    // running. Code 0 means three ticks were seen, 1 means the 20 s deadline passed, and 2 means a
    // partial value was read.
    if (running >= 3 * 600) std::_Exit(0);
    std::this_thread::sleep_for(5ms);
  }
  std::fprintf(stderr, "RunningTime stayed at %lld\n", static_cast<long long>(GetGlobalInt64("RunningTime")));
  std::_Exit(1);
}

TEST(TimerDeathTest, BackgroundTimerAdvancesRunningTime) {
  // The threadsafe style starts the child by running the test binary again rather than by only
  // forking, so the child does not inherit state from threads of earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunTimerAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vexilo
