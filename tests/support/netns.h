// A small private network for tests of agents that talk to each other: network namespaces
// on one bridge of their own, each with an address, a hosts file and a loopback, plus a
// recording HTTP stand-in that listens inside a namespace.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexilo::test {

// Why this machine can't make network namespaces (not root, no ip program), or empty.
std::string NamespacesUnavailable();

// Namespaces named after hosts ("hosta", "hostb", ...), all on one bridge in the root
// namespace that holds the subnet's first address, so the test itself reaches every host.
// Inside each namespace the host names resolve through a hosts file of the lab (read by
// programs started under Exec()), and the machine's own host name means loopback, as on
// a desktop. Everything is removed again by name on destruction.
class NetLab {
 public:
  explicit NetLab(const std::vector<std::string>& hosts);
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::string Namespace(const std::string& host) const;
  std::string Address(const std::string& host) const;   // IPv4, e.g. 10.231.7.3
  std::string Address6(const std::string& host) const;  // IPv6 without brackets
  std::string Unused() const;                           // an IPv4 address on the subnet that nobody holds
  std::vector<std::string> Exec(const std::string& host) const;  // prefix that runs a program in the host

 private:
  void Run(const std::vector<std::string>& argv);

  std::string prefix_;
  std::string bridge_;
  int subnet_ = 0;
  std::vector<std::string> hosts_;
  std::vector<std::string> made_namespaces_;
  std::string error_;
};

// Runs `work` on a thread of its own inside the namespace, for requests that an agent
// answers only when they come from its own machine.
void InNamespace(const std::string& netns, const std::function<void()>& work);

// What a stand-in saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct StandInReply {
  int status = 200;
  std::string body;
  bool silent = false;     // read the request, then never answer (until the peer or the stand-in gives up)
  bool cut_short = false;  // announce more body than `body`, send `body`, then go silent
};

// An HTTP/1.1 server on every address of a namespace (IPv4 and IPv6) at the given ports.
// It records every connection and request and answers through `handler`.
class StandIn {
 public:
  using Handler = std::function<StandInReply(const SeenRequest&)>;

  StandIn(const std::string& netns, const std::vector<int>& ports, Handler handler);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int Connections() const;
  std::vector<SeenRequest> Requests() const;

 private:
  void Accept();
  void Serve(int fd);

  Handler handler_;
  std::vector<int> listeners_;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::thread> workers_;
  int connections_ = 0;
  std::vector<SeenRequest> requests_;
  std::string error_;
};

}  // namespace vexilo::test
