// Faults around the agent: damaged files at start, a user data folder that can't be
// written, a full disk, CUPS going away, lpr dying, a remote agent that never answers.
// Each answers with the print job's own result, and the agent keeps serving afterwards.
//
// Every case runs in a private network namespace (only a loopback) and a private mount
// namespace, so it can use the default port 8201 and 127.0.0.2, and no mount outlives it.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace vexilo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSent = "Sent to printer: Label";
constexpr const char* kFailed = "Could not reach printer";
constexpr const char* kReady = "Ready to print";

// Runs body on a thread of its own with new network and mount namespaces. Processes that
// it starts (the agent, cupsd, lpr) live in them too, and everything mounted there goes
// away with the last of them. Gives the reason when the namespaces can't be had.
std::string InPrivateSystem(const std::function<void()>& body) {
  std::string error;
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      error = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    // Mounts made here must not propagate back to the machine's own namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error = std::string("mount --make-rprivate /: ") + std::strerror(errno);
      return;
    }
    // The new namespace's loopback starts down.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
      up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (fd >= 0) ::close(fd);
    if (!up) {
      error = std::string("loopback up: ") + std::strerror(errno);
      return;
    }
    body();
  });
  thread.join();
  return error;
}

// A file system mounted over a folder for as long as the object lives.
class Mount {
 public:
  // A tmpfs of `size` (such as "64k") over dir.
  static Mount Tmpfs(const std::string& dir, const std::string& size) {
    Mount m(dir);
    m.ok_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0777").c_str()) == 0;
    if (!m.ok_) ADD_FAILURE() << "mount tmpfs on " << dir << ": " << std::strerror(errno);
    return m;
  }
  // dir itself, read-only from now on.
  static Mount ReadOnly(const std::string& dir) {
    Mount m(dir);
    m.ok_ = ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (m.ok_ && ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      ADD_FAILURE() << "remount read-only " << dir << ": " << std::strerror(errno);
    }
    if (!m.ok_) ADD_FAILURE() << "bind mount " << dir << ": " << std::strerror(errno);
    return m;
  }
  Mount(Mount&& other) noexcept : dir_(std::move(other.dir_)), ok_(std::exchange(other.ok_, false)) {}
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ~Mount() { Unmount(); }
  void Unmount() {
    if (ok_ && ::umount2(dir_.c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "umount " << dir_ << ": " << std::strerror(errno);
    }
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  explicit Mount(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  bool ok_ = false;
};

// Accepts connections on address:port and reads them, but never answers.
class SilentPeer {
 public:
  SilentPeer(const std::string& address, int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(listener_, 16) != 0) {
      ADD_FAILURE() << "listen on " << address << ":" << port << ": " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~SilentPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : connections_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  int accepted() const { return accepted_; }

 private:
  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int fd : connections_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          connections_.push_back(fd);
          ++accepted_;
        }
      }
      char sink[4096];
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0) static_cast<void>(::recv(fds[i].fd, sink, sizeof sink, MSG_DONTWAIT));
      }
    }
  }

  int listener_ = -1;
  std::vector<int> connections_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string PrintForm(const std::string& data, const std::string& printer) {
  return "data=" + UrlEncode(data) + "&printer=" + UrlEncode(printer);
}

std::string Print(const Agent& agent, const std::string& data, const std::string& printer = "Label") {
  return HttpPostForm(agent.Url("/print"), PrintForm(data, printer)).body;
}

// Jobs as a failure message can show them: long ones by their size and first bytes.
std::vector<std::string> Brief(const std::vector<std::string>& jobs) {
  std::vector<std::string> out;
  for (const auto& job : jobs) {
    out.push_back(job.size() <= 40 ? job : std::to_string(job.size()) + " bytes: " + job.substr(0, 16) + "...");
  }
  return out;
}

nlohmann::json ReadJson(const std::string& path) { return nlohmann::json::parse(ReadFile(path), nullptr, false); }

std::map<std::string, std::string> Preferences(const Agent& agent) {
  const auto json = ReadJson(agent.user_dir() + "/preferences.txt");
  if (!json.is_object()) return {{"<not a JSON object>", ReadFile(agent.user_dir() + "/preferences.txt")}};
  return json.get<std::map<std::string, std::string>>();
}

std::vector<std::string> JobFilesLeft(const Agent& agent) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(agent.user_dir(), error)) {
    const std::string name = entry.path().filename();
    if (name.rfind("print_", 0) == 0) names.push_back(name);
  }
  return names;
}

// The agent still answers after the fault.
void ExpectServing(const Agent& agent) {
  const auto status = HttpGet(agent.Url("/print/status"));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, kReady);
  EXPECT_TRUE(agent.Running()) << agent.Stderr();
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the fault cases mount file systems and make namespaces: run as root";
  }

  // body runs with a private scheduler that has the raw queue Label.
  void Run(const std::function<void(PrivateCups&)>& body) {
    const std::string error = InPrivateSystem([&] {
      PrivateCups cups;
      ASSERT_TRUE(cups.ok());
      cups.AddRawQueue("Label");
      body(cups);
    });
    if (!error.empty()) GTEST_SKIP() << "no private namespaces here: " << error;
  }
};

// preferences.txt or printers.json damaged before the start: the agent starts with the
// defaults (port 8201, English), refreshes the printer list from CUPS, prints, and writes
// both files anew as valid JSON.
TEST_F(Faults, DamagedFilesAtStart) {
  const std::string good_prefs = R"({"default_printer":"Label","port":"8201"})";
  const struct {
    const char* name;
    std::string preferences;
    std::string printers;
  } cases[] = {
      {"preferences cut short", R"({"default_printer":"Label","lang":"pt_BR","port":"82)", ""},
      {"preferences garbage", std::string("\x00\xff\xfe garbage {\"port\":", 19), ""},
      {"preferences not an object", R"(["default_printer","Label"])", ""},
      {"printers.json cut short", good_prefs, R"([{"Host":"","Name":"Label","ShareName":"","Sha)"},
      {"printers.json garbage", good_prefs, std::string("\x89PNG\r\n\x1a\n\x00\x01", 10)},
      {"printers.json wrong shape", good_prefs, R"({"Name":"Label"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&](PrivateCups& cups) {
      Agent::Options options;
      options.port = 8201;
      options.preferences_raw = c.preferences;
      options.env = cups.Env();
      Agent agent(options);
      ASSERT_TRUE(agent.Running()) << agent.Stdout() << agent.Stderr();
      if (!c.printers.empty()) WriteFile(agent.user_dir() + "/printers.json", c.printers);
      EXPECT_TRUE(agent.WaitForOutput("Language: en_US"));

      const auto list = HttpGet(agent.Url("/print/list"));
      EXPECT_EQ(list.status, 200);
      EXPECT_EQ(list.body, R"([{"name":"Label","selected":"0","value":"Label"}])");
      EXPECT_EQ(Print(agent, "^XA^FDdamaged^XZ"), kSent);
      EXPECT_EQ(cups.Jobs("Label"), std::vector<std::string>{"^XA^FDdamaged^XZ"});

      EXPECT_EQ(Preferences(agent)["last_printer"], "Label");
      EXPECT_TRUE(ReadJson(agent.user_dir() + "/printers.json").is_array());
      ExpectServing(agent);
    });
  }
}

// The user data folder turns read-only while the agent runs: a job can't get its job file
// and fails, settings stay as they were, the printer list still answers from memory; once
// the folder is writable again, printing works.
TEST_F(Faults, UserDataFolderNotWritable) {
  Run([](PrivateCups& cups) {
    Agent::Options options;
    options.preferences_json = R"("default_printer":"Label")";
    options.env = cups.Env();
    Agent agent(options);
    ASSERT_TRUE(agent.Running());
    ASSERT_EQ(HttpGet(agent.Url("/print/list")).status, 200);  // printers.json written while possible
    const auto prefs_before = ReadFile(agent.user_dir() + "/preferences.txt");
    {
      auto read_only = Mount::ReadOnly(agent.user_dir());
      ASSERT_TRUE(read_only.ok());
      EXPECT_EQ(Print(agent, "read-only job"), kFailed);
      EXPECT_EQ(HttpPostForm(agent.Url("/settings/update"), "name=Other&remote_servers=").status, 303);
      EXPECT_EQ(ReadFile(agent.user_dir() + "/preferences.txt"), prefs_before);
      const auto list = HttpGet(agent.Url("/print/list?refresh=1"));
      EXPECT_EQ(list.body, R"([{"name":"Label","selected":"0","value":"Label"}])");
      ExpectServing(agent);
    }
    EXPECT_EQ(Print(agent, "writable again"), kSent);
    EXPECT_EQ(cups.Jobs("Label"), std::vector<std::string>{"writable again"});
    EXPECT_EQ(Preferences(agent)["last_printer"], "Label");
  });
}

// A small tmpfs over the user data folder: a job larger than the free space must not be
// printed cut short, a preference change on a full disk leaves the file whole, and once
// there is room again everything works.
TEST_F(Faults, DiskFullForTheJobFile) {
  Run([](PrivateCups& cups) {
    Agent::Options options;
    options.preferences_json = R"("default_printer":"Label")";
    options.env = cups.Env();
    Agent agent(options);
    ASSERT_TRUE(agent.Running());
    ASSERT_EQ(HttpGet(agent.Url("/print/list")).status, 200);
    const auto prefs = ReadFile(agent.user_dir() + "/preferences.txt");
    const auto printers = ReadFile(agent.user_dir() + "/printers.json");

    auto tmpfs = Mount::Tmpfs(agent.user_dir(), "64k");
    ASSERT_TRUE(tmpfs.ok());
    WriteFile(agent.user_dir() + "/preferences.txt", prefs, 0666);
    WriteFile(agent.user_dir() + "/printers.json", printers, 0666);

    EXPECT_EQ(Print(agent, std::string(200 * 1024, 'X')), kFailed);
    EXPECT_EQ(JobFilesLeft(agent), std::vector<std::string>{});
    EXPECT_EQ(Print(agent, "fits"), kSent);

    // Fill what is left, then change a preference.
    auto fill = [&](const std::string& name) {
      const std::string filler(64 * 1024, 'F');
      std::FILE* f = std::fopen((agent.user_dir() + "/" + name).c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(filler.data(), 1, filler.size(), f);
      std::fclose(f);
    };
    fill("filler");
    EXPECT_EQ(HttpPostForm(agent.Url("/settings/update"), "name=Other&remote_servers=").status, 303);
    // The agent reads the preferences through a descriptor that it keeps open; the file that
    // an earlier change replaced gives its room back when the agent lets go of it, at the
    // next read. Take that room too.
    fill("filler2");
    EXPECT_EQ(Preferences(agent), (std::map<std::string, std::string>{
                                      {"default_printer", "Label"},
                                      {"last_printer", "Label"},
                                      {"port", std::to_string(agent.port())}}));
    EXPECT_EQ(Print(agent, "disk full"), kFailed);
    ExpectServing(agent);

    fs::remove(agent.user_dir() + "/filler");
    fs::remove(agent.user_dir() + "/filler2");
    EXPECT_EQ(Print(agent, "room again"), kSent);
    EXPECT_EQ(Brief(cups.Jobs("Label", 2)), (std::vector<std::string>{"fits", "room again"}));
  });
}

// The scheduler stops while a job is on its way: that job is either sent or failed, later
// jobs fail, the printer list empties, and the agent keeps answering.
TEST_F(Faults, CupsStoppedDuringAJob) {
  Run([](PrivateCups& cups) {
    Agent::Options options;
    options.env = cups.Env();
    Agent agent(options);
    ASSERT_TRUE(agent.Running());
    ASSERT_EQ(HttpGet(agent.Url("/print/list")).status, 200);

    std::string answer;
    std::thread job([&] { answer = Print(agent, std::string(4 * 1024 * 1024, 'J')); });
    agent.WaitForOutput("Print on Label");
    cups.Stop();
    job.join();
    EXPECT_TRUE(answer == kSent || answer == kFailed) << answer;

    EXPECT_EQ(Print(agent, "after the stop"), kFailed);
    EXPECT_EQ(HttpGet(agent.Url("/print/list?refresh=1")).body,
              R"([{"name":"No printers found","selected":"0","value":""}])");
    EXPECT_EQ(JobFilesLeft(agent), std::vector<std::string>{});
    ExpectServing(agent);
  });
}

// lpr that dies (a shim in front of the real one on PATH): the job fails, the job file is
// removed, "last_printer" keeps its value.
TEST_F(Faults, LprDies) {
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"killed by SIGKILL", "kill -KILL $$\n"},
      {"killed by SIGSEGV", "kill -SEGV $$\n"},
      {"exits with a failure", "echo 'lpr: Unable to print' >&2\nexit 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&](PrivateCups& cups) {
      TempDir shims("vxshim");
      WriteFile(shims.path() + "/lpr", std::string("#!/bin/sh\n") + c.script, 0755);
      Agent::Options options;
      options.preferences_json = R"("last_printer":"Earlier")";
      options.env = cups.Env();
      const char* path = std::getenv("PATH");
      options.env["PATH"] = shims.path() + ":" + (path ? path : "/usr/bin:/bin");
      Agent agent(options);
      ASSERT_TRUE(agent.Running());

      EXPECT_EQ(Print(agent, "doomed"), kFailed);
      EXPECT_EQ(HttpPostForm(agent.Url("/api/print"), PrintForm("doomed", "Label")).body,
                R"({"message":"Could not reach printer","status":"error"})");
      EXPECT_EQ(Preferences(agent)["last_printer"], "Earlier");
      EXPECT_EQ(JobFilesLeft(agent), std::vector<std::string>{});
      EXPECT_EQ(cups.JobCount("Label"), 0u);
      ExpectServing(agent);
    });
  }
}

// A remote agent (127.0.0.2, port 8201) that takes the connection and never answers: the
// forwarded job gives up with the fixed text, a refresh of the list leaves its printers
// out, and other clients are served meanwhile.
TEST_F(Faults, RemoteAgentNeverAnswers) {
  Run([](PrivateCups& cups) {
    SilentPeer peer("127.0.0.2", 8201);
    Agent::Options options;
    options.preferences_json = R"("remote_servers":"127.0.0.2","last_printer":"Label")";
    options.env = cups.Env();
    Agent agent(options);
    ASSERT_TRUE(agent.Running());
    WriteFile(agent.user_dir() + "/printers.json",
              R"([{"Host":"","Name":"Label","ShareName":"","Shared":"1"},)"
              R"({"Host":"","Name":"Far @127.0.0.2","RemoteHost":"127.0.0.2","RemoteName":"Far",)"
              R"("ShareName":"","Shared":"1"}])");

    std::string answer;
    std::thread job([&] { answer = Print(agent, "to the silent agent", "Far @127.0.0.2"); });
    for (int i = 0; i < 100 && peer.accepted() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ExpectServing(agent);  // while the job waits for the remote agent
    job.join();
    EXPECT_EQ(answer, "Failed to reach remote printing server");
    EXPECT_GE(peer.accepted(), 1);
    EXPECT_EQ(Preferences(agent)["last_printer"], "Label");

    const auto list = HttpGet(agent.Url("/print/list?refresh=1"));
    EXPECT_EQ(list.body, R"([{"name":"Label","selected":"1","value":"Label"}])");
    EXPECT_EQ(Print(agent, "local still works"), kSent);
    ExpectServing(agent);
  });
}

}  // namespace
}  // namespace vexilo::test
