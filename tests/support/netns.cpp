// Network namespaces on a private bridge, and a recording HTTP stand-in inside one of them.
#include "netns.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "harness.h"

namespace vexilo::test {

namespace {

namespace fs = std::filesystem;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Only spaces and tabs, because header lines are already split at CRLF.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The machine's own host name, for the hosts file; empty if uname fails, and then that line names
// only localhost.
std::string NodeName() {
  utsname names{};
  return uname(&names) == 0 ? names.nodename : "";
}

// Runs the ip program with the test's environment unchanged and a 20 second limit; callers look at
// exit_code, out and err.
ProcessResult Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, {}, "", std::chrono::seconds(20));
}

// ip netns exec bind-mounts files from this folder over /etc for programs it starts, which is how
// the lab's hosts file takes effect.
std::string HostsFileFolder(const std::string& netns) { return "/etc/netns/" + netns; }

// Moves the calling thread into the namespace; the error, or empty.
std::string EnterNamespace(const std::string& netns) {
  // The file that "ip netns add" creates for a named namespace. setns moves only the calling
  // thread, never the whole process.
  const int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
    // The message is built before close, so errno still comes from the open or setns that failed.
    const std::string error = "cannot enter " + netns + ": " + std::strerror(errno);
    if (ns >= 0) close(ns);
    return error;
  }
  close(ns);
  return "";
}

// A listening socket for every address of the namespace: the thread that makes it enters
// the namespace, and the socket stays there after the thread is gone.
int ListenInNamespace(const std::string& netns, int port, std::string& error) {
  // result and error are written by the maker thread; the join below makes both visible to the
  // caller. EnterNamespace overwrites error, so any earlier text in it is cleared on success.
  int result = -1;
  std::thread maker([&] {
    error = EnterNamespace(netns);
    if (!error.empty()) return;
    // One IPv6 socket with IPV6_V6ONLY off also accepts IPv4 connections, as mapped addresses, so
    // a single listener per port covers both families.
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    const int zero = 0;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
      error = "cannot listen on port " + std::to_string(port) + " in " + netns + ": " + std::strerror(errno);
      if (fd >= 0) close(fd);
      return;
    }
    result = fd;
  });
  maker.join();
  return result;
}

// Waits until fd is readable or the stop pipe says to give up; false on stop.
bool WaitReadable(int fd, int stop_fd) {
  // Waits with no timeout. Any event on fd, even a hang-up or error, counts as readable so that
  // the following recv reports it. When both descriptors are ready, the stop pipe wins.
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    const int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Reads one request: the head up to the blank line, then a body of Content-Length bytes.
bool ReadRequest(int fd, int stop_fd, SeenRequest& request) {
  // Returns false if the peer closes, recv fails, or the stop pipe fires before the head and the
  // whole announced body have arrived.
  std::string data;
  size_t head_end = std::string::npos;
  size_t wanted = 0;
  char buffer[65536];
  while (true) {
    // head_end points at the CRLFCRLF, so the body starts 4 bytes later: with a 40-byte head and
    // Content-Length 5, reading ends once data holds 49 bytes.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + wanted) break;
    if (!WaitReadable(fd, stop_fd)) return false;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
    // Goes back to reading when the head was already parsed on an earlier pass and only body bytes
    // are still missing, or when the blank line has not arrived yet; so the head is parsed exactly
    // once.
    if (head_end != std::string::npos || (head_end = data.find("\r\n\r\n")) == std::string::npos) continue;

    const std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // For "GET /x HTTP/1.1", blank1 is 3 and blank2 is 6, so the target is the 2 characters from
    // offset 4: "/x".
    const auto blank1 = first.find(' ');
    const auto blank2 = first.find(' ', blank1 + 1);
    request.method = first.substr(0, blank1);
    request.target = first.substr(blank1 + 1, blank2 - blank1 - 1);
    // Each header line runs from one CRLF to the next, and the last one to the end of the head; a
    // repeated header keeps its last value.
    while (line_end != std::string::npos) {
      const size_t next = head.find("\r\n", line_end + 2);
      const std::string line =
          head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      if (const auto colon = line.find(':'); colon != std::string::npos) {
        request.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
      }
      line_end = next;
    }
    if (auto length = request.headers.find("content-length"); length != request.headers.end()) {
      wanted = std::stoul(length->second);
    }
  }
  // Bytes past Content-Length, such as a second pipelined request, are dropped.
  request.body = data.substr(head_end + 4, wanted);
  return true;
}

// Stops quietly at the first failed send; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

std::string NamespacesUnavailable() {
  if (geteuid() != 0) return "network namespaces need root";
  if (Ip({"-V"}).exit_code != 0) return "the ip program is missing";
  return "";
}

// A thread of its own, so the caller's thread never leaves its namespace. Capturing by reference
// is fine because the thread is joined before returning.
void InNamespace(const std::string& netns, const std::function<void()>& work) {
  std::thread worker([&] {
    const std::string error = EnterNamespace(netns);
    if (error.empty()) {
      work();
    } else {
      ADD_FAILURE() << error;
    }
  });
  worker.join();
}

// Each step is skipped once error_ is set; whatever was made by then is still removed by the
// destructor.
NetLab::NetLab(const std::vector<std::string>& hosts) : hosts_(hosts) {
  error_ = NamespacesUnavailable();
  if (!ok()) return;
  // The process id keeps the interface and namespace names of test processes running side by side
  // apart.
  prefix_ = "vxr" + std::to_string(getpid());

  // The bridge's name claims a subnet, so that tests running side by side never share one.
  for (int attempt = 0; attempt < 254 && bridge_.empty(); ++attempt) {
    // Gives subnets 1 to 254, starting from the pid: for pid 1000, attempt 0 picks 1000 % 254 + 1
    // = 239 and bridge "vxrs239", attempt 1 picks 240.
    const int subnet = (getpid() + attempt) % 254 + 1;
    const std::string name = "vxrs" + std::to_string(subnet);
    const auto added = Ip({"link", "add", "name", name, "type", "bridge"});
    if (added.exit_code != 0) {
      // "File exists" means another lab already holds this bridge name, and so this subnet; the
      // next number is tried.
      if (added.err.find("File exists") != std::string::npos) continue;
      error_ = "ip link add " + name + ": " + added.err;
      return;
    }
    // Any address already on this machine inside 10.231.N.0/24 means the subnet is in use
    // elsewhere, so the new bridge is removed again and the next number tried.
    if (!Ip({"-4", "-o", "addr", "show", "to", "10.231." + std::to_string(subnet) + ".0/24"}).out.empty()) {
      Ip({"link", "del", name});
      continue;
    }
    bridge_ = name;
    subnet_ = subnet;
  }
  if (bridge_.empty()) {
    error_ = "no free subnet 10.231.x.0/24";
    return;
  }
  // The bridge takes .1, which lets the test in the root namespace reach every host directly.
  Run({"addr", "add", "10.231." + std::to_string(subnet_) + ".1/24", "dev", bridge_});
  Run({"link", "set", bridge_, "up"});

  // The machine's own name maps to loopback; each lab host gets its IPv4 address from Address().
  std::string hosts_file = "127.0.0.1\tlocalhost " + NodeName() + "\n::1\tlocalhost\n";
  for (const auto& host : hosts_) hosts_file += Address(host) + "\t" + host + "\n";

  for (size_t i = 0; i < hosts_.size() && ok(); ++i) {
    const std::string ns = Namespace(hosts_[i]);
    const std::string outer = prefix_ + "v" + std::to_string(i);
    const std::string inner = prefix_ + "n" + std::to_string(i);
    Run({"netns", "add", ns});
    if (!ok()) break;
    // Recorded right after creation, so the destructor deletes the namespace even when a later
    // step fails.
    made_namespaces_.push_back(ns);
    MakeDirs(HostsFileFolder(ns));
    WriteFile(HostsFileFolder(ns) + "/hosts", hosts_file);
    Run({"link", "add", outer, "type", "veth", "peer", "name", inner});
    Run({"link", "set", inner, "netns", ns});
    Run({"link", "set", outer, "master", bridge_});
    Run({"link", "set", outer, "up"});
    Run({"-n", ns, "addr", "add", Address(hosts_[i]) + "/24", "dev", inner});
    // nodad makes the IPv6 address usable at once instead of waiting for duplicate address
    // detection.
    Run({"-n", ns, "-6", "addr", "add", Address6(hosts_[i]) + "/64", "dev", inner, "nodad"});
    Run({"-n", ns, "link", "set", inner, "up"});
    Run({"-n", ns, "link", "set", "lo", "up"});
  }
}

// Failures are ignored; each step goes by name, so parts of a half-built lab are still removed.
NetLab::~NetLab() {
  // Deleting a namespace takes its end of the veth pair, and with it the other end.
  for (const auto& ns : made_namespaces_) {
    Ip({"netns", "del", ns});
    std::error_code ignored;
    fs::remove_all(HostsFileFolder(ns), ignored);
  }
  // Outer veth ends whose peer never reached a namespace survive the step above and are deleted by
  // name here.
  for (size_t i = 0; i < hosts_.size(); ++i) {
    const std::string outer = prefix_ + "v" + std::to_string(i);
    if (fs::exists("/sys/class/net/" + outer)) Ip({"link", "del", outer});
  }
  if (!bridge_.empty()) Ip({"link", "del", bridge_});
}

// Does nothing once an error is set, so error_ keeps the first failure, as "ip link set vxrs7 up:
// <stderr of ip>".
void NetLab::Run(const std::vector<std::string>& argv) {
  if (!ok()) return;
  const auto result = Ip(argv);
  if (result.exit_code == 0) return;
  error_ = "ip";
  for (const auto& arg : argv) error_ += " " + arg;
  error_ += ": " + result.err;
}

std::string NetLab::Namespace(const std::string& host) const { return prefix_ + "-" + host; }

// Hosts count from .2 in list order, because .1 is the bridge: on subnet 7 the second host gets
// 10.231.7.3. A name not in the list gets the number just past the last host.
std::string NetLab::Address(const std::string& host) const {
  const auto found = std::find(hosts_.begin(), hosts_.end(), host);
  return "10.231." + std::to_string(subnet_) + "." + std::to_string(found - hosts_.begin() + 2);
}

std::string NetLab::Address6(const std::string& host) const {
  const auto found = std::find(hosts_.begin(), hosts_.end(), host);
  // The subnet number is written as it stands into the third group: subnet 7 with the first host
  // gives fd00:231:7::2.
  return "fd00:231:" + std::to_string(subnet_) + "::" + std::to_string(found - hosts_.begin() + 2);
}

// No host holds .250 as long as the lab has fewer than 249 hosts, since host numbers start at .2.
std::string NetLab::Unused() const { return "10.231." + std::to_string(subnet_) + ".250"; }

std::vector<std::string> NetLab::Exec(const std::string& host) const {
  return {"ip", "netns", "exec", Namespace(host)};
}

// On any failure error_ is set and the acceptor is never started; listeners opened before that are
// still closed by the destructor.
StandIn::StandIn(const std::string& netns, const std::vector<int>& ports, Handler handler)
    : handler_(std::move(handler)) {
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  for (int port : ports) {
    // ListenInNamespace overwrites error_, which is still empty here because the pipe was made.
    const int fd = ListenInNamespace(netns, port, error_);
    if (fd < 0) return;
    listeners_.push_back(fd);
  }
  // Started only after every listener exists, because Accept builds its poll list from listeners_
  // once.
  acceptor_ = std::thread([this] { Accept(); });
}

// Order matters: raise the flag, wake the acceptor and all workers through the pipe, join them,
// and only then close the descriptors they poll. Nobody reads the byte, so the pipe stays readable
// and every later wait gives up too.
StandIn::~StandIn() {
  stopping_ = true;
  if (stop_pipe_[1] >= 0 && write(stop_pipe_[1], "x", 1) != 1) error_ = "cannot stop";
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor is gone, so nobody adds workers any more.
  for (auto& worker : workers_) worker.join();
  for (int fd : listeners_) close(fd);
  for (int fd : stop_pipe_) {
    if (fd >= 0) close(fd);
  }
}

// Reads under the lock, since workers update the count and requests concurrently.
int StandIn::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<SeenRequest> StandIn::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The stop pipe is polled last, after one entry per listener.
void StandIn::Accept() {
  std::vector<pollfd> fds;
  for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
  fds.push_back({stop_pipe_[0], POLLIN, 0});
  while (!stopping_) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop byte ends accepting at once, even if connections are still waiting.
    if (fds.back().revents != 0) return;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The lock guards workers_ and connections_, which the destructor and Connections() read.
      std::lock_guard lock(mutex_);
      ++connections_;
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
}

// Serves exactly one request per connection. A connection that closes or is stopped before a whole
// request counts in Connections() but never appears in Requests().
void StandIn::Serve(int fd) {
  SeenRequest request;
  if (!ReadRequest(fd, stop_pipe_[0], request)) {
    close(fd);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  // The handler runs outside the lock on this worker thread, so it can run for several connections
  // at once.
  const StandInReply reply = handler_(request);
  if (!reply.silent) {
    // cut_short announces 100 bytes more than it sends: a body of "abc" goes out with
    // Content-Length 103.
    const size_t announced = reply.body.size() + (reply.cut_short ? 100 : 0);
    // The reason phrase is "OK" only for 200 and "Answer" for every other status.
    SendAll(fd, "HTTP/1.1 " + std::to_string(reply.status) + (reply.status == 200 ? " OK" : " Answer") +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(announced) +
                    "\r\nConnection: close\r\n\r\n" + reply.body);
  }
  if (reply.silent || reply.cut_short) {
    // Hold the connection open until the client or the stand-in gives up.
    char byte;
    while (WaitReadable(fd, stop_pipe_[0]) && recv(fd, &byte, 1, 0) > 0) {
    }
  }
  close(fd);
}

}  // namespace vexilo::test
