// A private CUPS scheduler in a temporary folder. Its queues deliver through the socket
// backend to listeners in this process, which keep each job as a file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "harness.h"

namespace vexilo::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Used only by AddPdfQueue. If this file is missing, lpadmin fails and Tool reports its output.
constexpr char kPdfPpd[] = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";

// One queue's printer: accepts connections on 127.0.0.1 one after the other and stores
// each connection's bytes as dir/job-NNNN. The bytes go to a hidden name first and are
// renamed when the sender closes, so a reader never sees half a job.
class Sink {
 public:
  // The address is zeroed, so port 0 lets the kernel choose; getsockname reads the chosen port
  // back. On any failure port_ stays 0 and no thread starts.
  explicit Sink(std::string dir) : dir_(std::move(dir)) {
    MakeDirs(dir_);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "sink listener: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }

  // Run and Receive check stop_ after each 100 ms poll timeout, so the join waits roughly that
  // long. A job still arriving at that moment is unlinked, not kept.
  ~Sink() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }

  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  int port() const { return port_; }

 private:
  // Handles one connection at a time, and further senders wait in the backlog of 16. Numbers count
  // from 1 per sink, so the first job is job-0001. Zero padding keeps name order equal to arrival
  // order up to 9999.
  void Run() {
    int jobs = 0;
    while (!stop_) {
      pollfd pfd{listener_, POLLIN, 0};
      // A timeout, or a poll error such as EINTR, just rechecks stop_.
      if (poll(&pfd, 1, 100) <= 0) continue;
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      char name[32];
      std::snprintf(name, sizeof name, "job-%04d", ++jobs);
      // The part name starts with "." and JobFiles keeps only names starting with "job-", so
      // half-received jobs never show up.
      Receive(connection, dir_ + "/." + name + ".part", dir_ + "/" + name);
      close(connection);
    }
  }

  // A job is complete only on an orderly close, when recv returns 0. A receive error, a short
  // write or a stop removes the part file instead.
  void Receive(int connection, const std::string& part, const std::string& done) {
    const int file = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) return;
    bool complete = false;
    char buffer[65536];
    while (!stop_) {
      pollfd pfd{connection, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        complete = n == 0;
        break;
      }
      if (write(file, buffer, static_cast<size_t>(n)) != n) break;
    }
    close(file);
    if (complete) {
      rename(part.c_str(), done.c_str());
    } else {
      unlink(part.c_str());
    }
  }

  std::string dir_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The error_code overload makes a missing folder, such as an unknown queue, yield an empty list
// instead of throwing.
std::vector<std::string> JobFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const auto name = entry.path().filename().string();
    if (name.rfind("job-", 0) == 0) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Every writable path points inside root, while programs and data come from the installed CUPS.
std::string CupsFilesConf(const std::string& root) {
  return "ServerRoot " + root + "/etc\n" +            //
         "RequestRoot " + root + "/spool\n" +         //
         "TempDir " + root + "/spool/tmp\n" +         //
         "CacheDir " + root + "/cache\n" +            //
         "StateDir " + root + "/run\n" +              //
         "AccessLog " + root + "/log/access_log\n" +  //
         "ErrorLog " + root + "/log/error_log\n" +    //
         "PageLog " + root + "/log/page_log\n" +      //
         "Printcap " + root + "/etc/printcap\n" +     //
         "ServerBin /usr/lib/cups\n"
         "DataDir /usr/share/cups\n"
         "User lp\n"
         "Group lp\n"
         "SystemGroup root\n";
}

// The scheduler listens only on the given socket path. The location and the "Limit All" policy let
// any request through without authentication, so lpadmin and lpstat need no credentials.
std::string CupsdConf(const std::string& socket) {
  return "Listen " + socket +
         "\n"
         "Browsing No\n"
         "BrowseLocalProtocols none\n"
         "WebInterface No\n"
         "DefaultAuthType None\n"
         "MaxLogSize 0\n"
         "LogLevel warn\n"
         "<Location />\n"
         "  Order allow,deny\n"
         "  Allow all\n"
         "</Location>\n"
         "<Policy default>\n"
         "  <Limit All>\n"
         "    Order deny,allow\n"
         "  </Limit>\n"
         "</Policy>\n";
}

}  // namespace

// pid stays -1 until cupsd starts. wait_status is set once it has been reaped, after which it is
// never waited on again.
struct PrivateCups::Impl {
  std::unique_ptr<TempDir> dir;
  pid_t pid = -1;
  bool ready = false;
  std::optional<int> wait_status;
  std::map<std::string, std::unique_ptr<Sink>> sinks;

  std::string root() const { return dir->path(); }

  // A zero-timeout wait that reaps cupsd if it has ended. Later calls return false without
  // waiting.
  bool Alive() {
    if (pid < 0 || wait_status) return false;
    wait_status = detail::WaitChild(pid, std::chrono::milliseconds(0));
    return !wait_status;
  }

  // cupsd.out holds cupsd's own standard output and error from StartChild; error_log is the path
  // set in CupsFilesConf.
  std::string Log() const {
    return ReadFile(root() + "/log/cupsd.out") + ReadFile(root() + "/log/error_log");
  }

  // Runs a CUPS tool against this scheduler; a failure is reported with its output.
  bool Tool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) const {
    // exit_code is -1 when the tool was killed or could not start, so those cases are reported
    // too.
    const auto result = RunProcess(argv, env, "", std::chrono::seconds(30));
    if (result.exit_code == 0) return true;
    std::string line;
    for (const auto& arg : argv) line += arg + " ";
    ADD_FAILURE() << line << "exited with " << result.exit_code << "\n" << result.out << result.err;
    return false;
  }
};

// Runs in order: folders and configuration, then cupsd in the foreground so its PID is the
// scheduler's own. It then polls lpstat until the scheduler answers.
PrivateCups::PrivateCups() : impl_(std::make_unique<Impl>()) {
  // Short name: the socket path must stay under 108 bytes.
  impl_->dir = std::make_unique<TempDir>("vxc");
  const std::string root = impl_->root();
  // An empty path means the temporary folder was not made; nothing starts and ok() stays false.
  if (root.empty()) return;
  for (const char* sub : {"etc/ppd", "spool/tmp", "cache", "run", "log", "sink"}) MakeDirs(root + "/" + sub);
  WriteFile(root + "/etc/cups-files.conf", CupsFilesConf(root));
  WriteFile(root + "/etc/cupsd.conf", CupsdConf(server()));
  // Without a community the socket backend skips its SNMP probe, which costs seconds per job.
  WriteFile(root + "/etc/snmp.conf", "Community\n");
  // Binary files are typed and passed the way a desktop installation does it.
  for (const char* name : {"raw.types", "raw.convs"}) {
    WriteFile(root + "/etc/" + name, ReadFile(std::string("/etc/cups/") + name));
  }

  const auto child = detail::StartChild(
      {"cupsd", "-f", "-c", root + "/etc/cupsd.conf", "-s", root + "/etc/cups-files.conf"},
      detail::MergeEnvironment({}), root, root + "/log/cupsd.out");
  if (child.pid < 0) {
    ADD_FAILURE() << child.error;
    return;
  }
  impl_->pid = child.pid;

  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // The loop also stops as soon as cupsd exits, so a crash is reported with its log right away,
  // not after 20 seconds.
  while (Clock::now() < deadline && impl_->Alive()) {
    const auto status = RunProcess({"lpstat", "-r"}, Env(), "", std::chrono::seconds(5));
    // Requires both a zero exit and the phrase in the output.
    if (status.exit_code == 0 && status.out.find("scheduler is running") != std::string::npos) {
      impl_->ready = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the private cupsd in " << root << " did not start:\n" << impl_->Log();
}

// cupsd stops before the sinks are destroyed, so no delivery is cut off by a closing listener. The
// folder goes away afterwards with impl_.
PrivateCups::~PrivateCups() {
  Stop();
  impl_->sinks.clear();
}

// Readiness alone is not enough; cupsd must also still be running now.
bool PrivateCups::ok() const { return impl_->ready && impl_->Alive(); }

std::string PrivateCups::server() const { return impl_->root() + "/cups.sock"; }

std::map<std::string, std::string> PrivateCups::Env() const { return {{"CUPS_SERVER", server()}}; }

// The sink is made first because the device URI needs its port. Re-adding a name replaces and
// destroys the earlier sink.
void PrivateCups::AddRawQueue(const std::string& name) {
  auto sink = std::make_unique<Sink>(impl_->root() + "/sink/" + name);
  const std::string uri = "socket://127.0.0.1:" + std::to_string(sink->port());
  impl_->sinks[name] = std::move(sink);
  // -E after -p: enable and accept jobs (before -p it would ask for encryption).
  impl_->Tool({"lpadmin", "-p", name, "-E", "-v", uri}, Env());
}

// Like AddRawQueue, but the queue uses the generic PDF PPD, so the sink receives what that queue's
// filters produce.
void PrivateCups::AddPdfQueue(const std::string& name) {
  auto sink = std::make_unique<Sink>(impl_->root() + "/sink/" + name);
  const std::string uri = "socket://127.0.0.1:" + std::to_string(sink->port());
  impl_->sinks[name] = std::move(sink);
  impl_->Tool({"lpadmin", "-p", name, "-E", "-v", uri, "-P", kPdfPpd}, Env());
}

// The queue still accepts jobs (-E), but cupsdisable stops it printing, so its sink receives
// nothing.
void PrivateCups::AddDisabledQueue(const std::string& name) {
  AddRawQueue(name);
  impl_->Tool({"cupsdisable", name}, Env());
}

// Polls every 20 ms. On timeout it returns whatever arrived, possibly fewer than count, and it
// returns more if more arrived.
std::vector<std::string> PrivateCups::Jobs(const std::string& queue, size_t count,
                                           std::chrono::milliseconds timeout) const {
  const std::string dir = impl_->root() + "/sink/" + queue;
  const auto deadline = Clock::now() + timeout;
  while (JobFiles(dir).size() < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> jobs;
  for (const auto& file : JobFiles(dir)) jobs.push_back(ReadFile(file));
  return jobs;
}

// Counts only finished jobs, without waiting.
size_t PrivateCups::JobCount(const std::string& queue) const {
  return JobFiles(impl_->root() + "/sink/" + queue).size();
}

// Does nothing when cupsd never started or has already been reaped. SIGTERM gets 15 seconds, then
// SIGKILL gets 10 more.
void PrivateCups::Stop() {
  if (!impl_->Alive()) return;
  kill(impl_->pid, SIGTERM);
  impl_->wait_status = detail::WaitChild(impl_->pid, std::chrono::seconds(15));
  if (!impl_->wait_status) {
    ADD_FAILURE() << "cupsd " << impl_->pid << " ignored SIGTERM";
    kill(impl_->pid, SIGKILL);
    impl_->wait_status = detail::WaitChild(impl_->pid, std::chrono::seconds(10));
  }
}

}  // namespace vexilo::test
