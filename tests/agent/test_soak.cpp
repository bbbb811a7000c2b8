// Load over loopback: a soak of mixed traffic (lists, jobs to a private CUPS queue, pages,
// malformed requests, half-open connections, oversized bodies) after which nothing may be
// left behind; slow clients that must not hold up anybody else; and the bound on the
// connections served at once.
//
// VEXILO_SOAK_SECONDS sets the length of the soak (default 75 s; a few minutes for a
// longer run by hand). Every loop is bounded in time and count, and all traffic goes to
// 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace vexilo::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct ProcessStats {
  long rss_kb = 0;
  long threads = 0;
  long fds = 0;
};

ProcessStats Stats(int pid) {
  ProcessStats stats;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "VmRSS:") fields >> stats.rss_kb;
    if (name == "Threads:") fields >> stats.threads;
  }
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++stats.fds;
  }
  return stats;
}

std::string Describe(const ProcessStats& s) {
  return "rss " + std::to_string(s.rss_kb / 1024) + " MiB, " + std::to_string(s.threads) + " threads, " +
         std::to_string(s.fds) + " descriptors";
}

// Waits until the agent is back to at most `limit` threads and descriptors.
ProcessStats SettleTo(int pid, const ProcessStats& limit, seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  ProcessStats now = Stats(pid);
  while (Clock::now() < deadline && (now.threads > limit.threads || now.fds > limit.fds)) {
    std::this_thread::sleep_for(milliseconds(200));
    now = Stats(pid);
  }
  return now;
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer has closed the connection (or reset it).
bool PeerClosed(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// True when the peer has answered or closed: something (maybe the end) waits to be read.
bool Answered(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Outcomes per kind of traffic, with the first few surprises of each kind.
class Tally {
 public:
  void Add(const std::string& kind, bool ok, const std::string& detail = "") {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[kind];
    ++(ok ? entry.ok : entry.bad);
    if (!ok && entry.examples.size() < 3) entry.examples.push_back(detail.substr(0, 300));
  }
  void Check() const {
    std::lock_guard lock(mutex_);
    for (const auto& [kind, entry] : entries_) {
      EXPECT_EQ(entry.bad, 0) << kind << ": " << entry.ok << " as expected, " << entry.bad << " not, e.g.:\n"
                              << (entry.examples.empty() ? "" : entry.examples[0]);
      EXPECT_GT(entry.ok, 0) << kind << " never ran";
      std::printf("  %-12s %6d as expected\n", kind.c_str(), entry.ok);
    }
  }

 private:
  struct Entry {
    int ok = 0;
    int bad = 0;
    std::vector<std::string> examples;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

seconds SoakLength() {
  const char* text = std::getenv("VEXILO_SOAK_SECONDS");
  const int value = text ? std::atoi(text) : 0;
  return seconds(value > 0 ? value : 75);
}

// Raw requests that the server must turn down (the answer's first bytes), or close on.
struct Malformed {
  const char* name;
  std::string bytes;
  std::string answer;  // empty: the connection is closed without an answer
};

std::vector<Malformed> MalformedRequests() {
  return {
      {"not http", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"tls hello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), "HTTP/1.1 400"},
      {"bad version", "GET / HTTP/9.9\r\n\r\n", "HTTP/1.1 400"},
      {"bad escape", "GET /print/%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400"},
      {"no slash", "GET print/list HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"negative length", "POST /print HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400"},
      {"two lengths", "POST /print HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400"},
      {"huge head", "GET / HTTP/1.1\r\nX-Fill: " + std::string(40 * 1024, 'x') + "\r\n\r\n", "HTTP/1.1 431"},
      {"bad chunk", "POST /print HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", ""},
      {"dot segments", "GET /print/../print/list HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 301"},
  };
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cups_.ok());
    cups_.AddRawQueue("Soak");
    Agent::Options options;
    options.preferences_json = R"("default_printer":"Soak")";
    options.env = cups_.Env();
    // Under AddressSanitizer freed memory waits in a quarantine (256 MB by default) before
    // it is reused; a small one lets the memory check below mean the same in both builds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=16";
    agent_ = std::make_unique<Agent>(options);
    ASSERT_TRUE(agent_->Running());
  }

  std::string PrintJob(const std::string& path, int id) {
    return HttpPostForm(agent_->Url(path), "data=" + UrlEncode(JobText(id)) + "&printer=Soak").body;
  }
  static std::string JobText(int id) { return "SOAK-" + std::to_string(id) + "\n"; }

  PrivateCups cups_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(Soak, MixedTrafficLeavesNothingBehind) {
  Agent& agent = *agent_;
  const int port = agent.port();
  Tally tally;
  std::mutex sent_mutex;
  std::set<int> sent;  // jobs answered "Sent to printer"
  std::atomic<int> next_id{0};

  // One round of every kind first, so that the baseline includes what the first use of
  // each path allocates for good (parsed templates, the printer cache).
  ASSERT_EQ(PrintJob("/print", next_id++), "Sent to printer: Soak");
  sent.insert(0);
  for (const char* path : {"/", "/settings", "/default/api", "/lang", "/print/list", "/status"}) {
    ASSERT_EQ(HttpGet(agent.Url(path)).status, 200) << path;
  }
  ASSERT_EQ(HttpPostForm(agent.Url("/print"), "data=" + std::string(11 * 1024 * 1024, 'A')).body, "No data to print");
  std::this_thread::sleep_for(seconds(1));
  const ProcessStats baseline = Stats(agent.pid());
  std::printf("  baseline: %s\n", Describe(baseline).c_str());

  const auto end = Clock::now() + SoakLength();
  std::atomic<long> peak_rss{baseline.rss_kb};
  std::vector<std::thread> workers;

  // Jobs, paced so that the queue never holds more than a few of them.
  for (const char* path : {"/print", "/api/print"}) {
    workers.emplace_back([&, path] {
      const bool json = std::string(path) == "/api/print";
      while (Clock::now() < end) {
        size_t in_flight;
        {
          std::lock_guard lock(sent_mutex);
          in_flight = sent.size() - std::min(sent.size(), cups_.JobCount("Soak"));
        }
        if (in_flight > 16) {
          std::this_thread::sleep_for(milliseconds(50));
          continue;
        }
        const int id = next_id++;
        const std::string answer = PrintJob(path, id);
        const bool ok = answer == (json ? R"({"message":"Sent to printer: Soak","status":"success"})"
                                        : "Sent to printer: Soak");
        if (ok) {
          std::lock_guard lock(sent_mutex);
          sent.insert(id);
        }
        tally.Add("jobs", ok, answer);
      }
    });
  }
  // Printer lists (now and then with a refresh from CUPS) and pages.
  workers.emplace_back([&] {
    const std::vector<std::string> pages = {"/", "/settings", "/default/api", "/lang", "/credentials",
                                            "/default/admin", "/static/vexilo.js", "/status", "/log"};
    const std::vector<std::string> no_headers;
    const std::vector<std::string> big_cookie = {"Cookie: session=" + std::string(20 * 1024, 'c')};
    for (int i = 0; Clock::now() < end; ++i) {
      const auto list = HttpGet(agent.Url(i % 10 == 0 ? "/print/list?refresh=1" : "/print/list"));
      const auto rows = nlohmann::json::parse(list.body, nullptr, false);
      tally.Add("lists", list.status == 200 && rows.is_array() && rows.size() == 1 && rows[0]["name"] == "Soak",
                list.body);
      // Now and then with the cookies that a browser sends along to localhost (20 KB).
      const auto page = HttpGet(agent.Url(pages[i % pages.size()]), i % 7 == 0 ? big_cookie : no_headers);
      tally.Add("pages", page.status == 200 && !page.body.empty(), pages[i % pages.size()]);
    }
  });
  // Malformed requests.
  workers.emplace_back([&] {
    const auto cases = MalformedRequests();
    for (size_t i = 0; Clock::now() < end; ++i) {
      const auto& c = cases[i % cases.size()];
      const std::string answer = RawHttp("127.0.0.1", port, c.bytes, seconds(10));
      const bool ok = c.answer.empty() ? answer.empty() : answer.rfind(c.answer, 0) == 0;
      tally.Add("malformed", ok, std::string(c.name) + ": " + answer);
      std::this_thread::sleep_for(milliseconds(2));  // leave the machine to the rest of the mix
    }
  });
  // Half-open connections: a head cut short and left hanging, silent connections, and
  // requests whose sender shuts its side right after sending.
  workers.emplace_back([&] {
    std::deque<int> hanging;
    for (int i = 0; Clock::now() < end; ++i) {
      const int fd = Connect(port);
      if (fd < 0) {
        tally.Add("half-open", false, "connect failed");
        continue;
      }
      if (i % 3 == 2) {
        const std::string head = "GET /print/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        std::string answer;
        char buffer[4096];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          answer.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        tally.Add("half-open", answer.rfind("HTTP/1.1 200", 0) == 0 && answer.ends_with("Ready to print"), answer);
        continue;
      }
      if (i % 3 == 1) ::send(fd, "GET /print/li", 13, MSG_NOSIGNAL);
      hanging.push_back(fd);
      if (hanging.size() > 40) {
        ::close(hanging.front());
        hanging.pop_front();
      }
      tally.Add("half-open", true);
      std::this_thread::sleep_for(milliseconds(100));
    }
    for (int fd : hanging) ::close(fd);
  });
  // Oversized bodies: the form limit drops them whole.
  workers.emplace_back([&] {
    const std::string body = "data=" + std::string(11 * 1024 * 1024, 'O') + "&printer=Soak";
    while (Clock::now() < end) {
      const auto answer = HttpPostForm(agent.Url("/print"), body);
      tally.Add("oversized", answer.status == 200 && answer.body == "No data to print", answer.body.substr(0, 100));
      peak_rss = std::max(peak_rss.load(), Stats(agent.pid()).rss_kb);
      std::this_thread::sleep_for(milliseconds(500));
    }
  });
  for (auto& worker : workers) worker.join();

  std::printf("  after %lld s: %s, peak rss %ld MiB\n", static_cast<long long>(SoakLength().count()),
              Describe(Stats(agent.pid())).c_str(), peak_rss.load() / 1024);
  tally.Check();

  // The agent answers at once, and is back to its resting size.
  const auto status = HttpRequest("GET", agent.Url("/print/status"), "", {}, 5);
  EXPECT_EQ(status.body, "Ready to print");
  const ProcessStats after = SettleTo(agent.pid(), baseline, seconds(40));
  std::printf("  settled: %s\n", Describe(after).c_str());
  EXPECT_LE(after.fds, baseline.fds) << "descriptors leaked";
  EXPECT_LE(after.threads, baseline.threads) << "threads left running";
  // The allocator keeps some freed memory per heap for the next burst (a few MB each); a
  // leak of bodies or pages over thousands of requests would be far above this.
  EXPECT_LE(after.rss_kb, baseline.rss_kb + 96 * 1024) << "memory did not come back";

  // Every job answered "Sent to printer" reached the queue exactly once, and no other did.
  const auto jobs = cups_.Jobs("Soak", sent.size(), seconds(120));
  std::map<int, int> seen;
  for (const auto& job : jobs) {
    std::istringstream lines(job);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("SOAK-", 0) == 0) ++seen[std::atoi(line.c_str() + 5)];
    }
  }
  EXPECT_EQ(jobs.size(), sent.size());
  for (int id : sent) EXPECT_EQ(seen[id], 1) << "job " << id;
  for (const auto& [id, count] : seen) EXPECT_TRUE(sent.count(id)) << "job " << id << " was not answered as sent";

  // Both files are whole JSON.
  const auto prefs = nlohmann::json::parse(ReadFile(agent.user_dir() + "/preferences.txt"), nullptr, false);
  EXPECT_TRUE(prefs.is_object() && prefs["last_printer"] == "Soak") << prefs;
  EXPECT_TRUE(nlohmann::json::parse(ReadFile(agent.user_dir() + "/printers.json"), nullptr, false).is_array());
  EXPECT_TRUE(agent.Running());
  EXPECT_EQ(agent.Stderr().find("Sanitizer"), std::string::npos) << agent.Stderr();
}

// 200 connections that send their request head one byte a second: a normal client is
// served all the while, and each slow connection is closed once its head has taken longer
// than the server allows (30 s), without an answer.
TEST_F(Soak, SlowClientsDoNotHoldUpOthers) {
  Agent& agent = *agent_;
  const ProcessStats baseline = Stats(agent.pid());
  const std::string head = "GET /print/status HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: one byte at a time\r\n\r\n";
  constexpr int kSlow = 200;

  struct Slow {
    int fd = -1;
    size_t sent = 0;
    bool closed = false;
  };
  std::vector<Slow> slow(kSlow);
  for (auto& s : slow) {
    s.fd = Connect(agent.port());
    ASSERT_GE(s.fd, 0);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> closed{0};
  std::thread feeder([&] {
    const auto give_up = Clock::now() + seconds(70);
    while (!stop && closed < kSlow && Clock::now() < give_up) {
      for (auto& s : slow) {
        if (s.closed) continue;
        if (PeerClosed(s.fd) || ::send(s.fd, &head[s.sent % head.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
          s.closed = true;
          ++closed;
          continue;
        }
        ++s.sent;
      }
      std::this_thread::sleep_for(seconds(1));
    }
  });

  int served = 0, refused = 0;
  const auto end = Clock::now() + seconds(25);
  while (Clock::now() < end) {
    const auto answer = HttpRequest("GET", agent.Url("/print/status"), "", {}, 10);
    ++(answer.body == "Ready to print" ? served : refused);
    std::this_thread::sleep_for(milliseconds(250));
  }
  EXPECT_EQ(refused, 0) << served << " requests served";

  feeder.join();
  EXPECT_EQ(closed.load(), kSlow) << "slow connections still open after 70 s";
  for (auto& s : slow) {
    EXPECT_LT(s.sent, head.size()) << "a slow head was completed";
    ::close(s.fd);
  }
  const ProcessStats after = SettleTo(agent.pid(), baseline, seconds(10));
  EXPECT_LE(after.threads, baseline.threads);
  EXPECT_LE(after.fds, baseline.fds);
}

// With few descriptors (256 here, 1024 in many desktop sessions) the connections that the
// agent serves at once are bounded below that number: one connection past the bound is
// answered 503 at once instead of hanging unaccepted, and all is well once they are gone.
TEST(SoakBound, ConnectionsPastTheBoundAreTurnedAwayAtOnce) {
  PrivateCups cups;
  ASSERT_TRUE(cups.ok());
  cups.AddRawQueue("Soak");
  Agent::Options options;
  options.prefix = {"prlimit", "--nofile=256:256"};
  options.preferences_json = R"("default_printer":"Soak")";
  options.env = cups.Env();
  Agent agent(options);
  ASSERT_TRUE(agent.Running()) << agent.Stdout() << agent.Stderr();
  const ProcessStats baseline = Stats(agent.pid());

  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = Connect(agent.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(seconds(1));
  size_t turned_away = 0;
  for (int fd : idle) turned_away += Answered(fd);
  EXPECT_GT(turned_away, 0u);
  EXPECT_LT(turned_away, idle.size());

  const auto busy = HttpRequest("GET", agent.Url("/print/status"), "", {}, 10);
  EXPECT_TRUE(busy.ok) << "no answer while at the bound";
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "503 Service Unavailable");

  for (int fd : idle) ::close(fd);
  SettleTo(agent.pid(), baseline, seconds(10));
  EXPECT_EQ(HttpGet(agent.Url("/print/status")).body, "Ready to print");
  EXPECT_EQ(HttpPostForm(agent.Url("/print"), "data=after+the+flood").body, "Sent to printer: Soak");
  EXPECT_EQ(cups.Jobs("Soak"), std::vector<std::string>{"after the flood"});
}

}  // namespace
}  // namespace vexilo::test
