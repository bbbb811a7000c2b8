// Boost.Beast on Asio event loops, a few threads for all connections. A handler that may
// wait long (a print job in lpr, up to 20 s) marks it with a BlockingScope, and its loop goes
// on with another thread meanwhile, so nobody else is stalled.
#include "bxserver.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <utility>  // Boost 1.74's Asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bxblocking.h"
#include "bxconfig.h"
#include "bxrequest.h"
#include "bxtext.h"

namespace vexilo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 32 * 1024;
constexpr size_t kHeadPiece = 4096;        // read at once from the socket while a head arrives
constexpr size_t kBodyPiece = 64 * 1024;  // the same while a body arrives
// Bounds for clients that stop half-way: a request head must arrive within this time,
// and body or answer bytes must move at least once per progress interval.
constexpr auto kIdleLimit = std::chrono::seconds(300);
constexpr auto kHeaderTime = std::chrono::seconds(30);
constexpr auto kProgressTime = std::chrono::seconds(60);

// Event loops: one per core, up to this many (a desktop agent needs no more).
constexpr unsigned kMaxLoops = 4;

// Connections served at once, each holding one descriptor. Past the bound a new connection
// is answered 503 at once (instead of waiting unaccepted once the descriptors run out), and
// the descriptors that a print job needs (job file, lpr's pipes, preferences, log) are never
// all taken by clients.
constexpr int kMaxConnections = 512;
constexpr int kReservedDescriptors = 64;
std::atomic<int> open_connections{0};

int ConnectionLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  const auto descriptors = static_cast<long long>(limit.rlim_cur);
  const long long usable =
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
  return static_cast<int>(std::max(1LL, std::min<long long>(kMaxConnections, usable)));
}

void RefuseBusy(tcp::socket& socket) {
  static const std::string kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 23\r\n"
      "Connection: close\r\n\r\n503 Service Unavailable";
  [[maybe_unused]] ssize_t sent =
      ::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

// A request body that keeps at most kMaxFormBody bytes; the rest is read and dropped as it
// arrives, and the body is then marked too large and holds nothing.
struct CappedBody {
  struct value_type {
    std::string data;
    bool too_large = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length && *length > kMaxFormBody) {
        body_.too_large = true;
      } else if (length) {
        body_.data.reserve(static_cast<size_t>(*length));
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t n = asio::buffer_size(buffers);
      if (body_.too_large) return n;
      if (body_.data.size() + n > kMaxFormBody) {
        body_.too_large = true;
        std::string().swap(body_.data);
        return n;
      }
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        body_.data.append(static_cast<const char*>(b.data()), b.size());
      }
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

std::string AddressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; false on a malformed escape.
bool DecodePath(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string EscapePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("-_.~/!$&'()*+,;=:@", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Lexical cleaning: collapses "//", drops "." and resolves ".." (never above the root).
std::string CleanPath(const std::string& p) {
  std::vector<std::string> parts;
  for (const auto& seg : SplitString(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (const auto& seg : parts) out += "/" + seg;
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

using Answer = http::response<http::string_body>;
using Clock = std::chrono::steady_clock;

class Connection;

// One event loop: an io_context that one thread runs, plus one more thread for each of its
// requests that is waiting long (a print job in lpr, a list asking other agents). Reads,
// writes and the quick handlers of all its connections run on that thread one after the
// other, so a busy loop serves many requests per wake-up and no thread switch sits between a
// request and its answer; a request that waits hands the loop to a fresh thread first.
class Loop final : public BlockingObserver {
 public:
  Loop() : work_(asio::make_work_guard(io_)), sweep_(io_) {}
  asio::io_context& io() { return io_; }

  void Start() { AddRunner(); }

  // Called on one of this loop's threads. When no other thread is left to run the loop, one
  // more joins it; the first thread that finds a spare one after a handler leaves again.
  void EnterBlocking() override {
    if (free_runners_.fetch_sub(1) == 1) AddRunner();
  }
  void LeaveBlocking() override { free_runners_.fetch_add(1); }

  void Add(Connection* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.insert(connection);
    if (!sweeping_) {
      sweeping_ = true;
      ArmSweep();
    }
  }
  void Remove(Connection* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(connection);
  }

 private:
  void AddRunner() {
    free_runners_.fetch_add(1);
    try {
      std::thread([this] { Run(); }).detach();
    } catch (const std::system_error&) {
      free_runners_.fetch_sub(1);  // no thread to be had: the loop waits for the one it has
    }
  }

  void Run() {
    SetThreadBlockingObserver(this);
    for (;;) {
      io_.run_one();
      int free = free_runners_.load();
      while (free > 1) {
        if (free_runners_.compare_exchange_weak(free, free - 1)) return;
      }
    }
  }

  // Once a second while the loop has connections: those past their deadline are shut down,
  // which ends the read or write they wait in. Cheaper than a timer per operation.
  void ArmSweep();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer sweep_;
  std::atomic<int> free_runners_{0};
  std::mutex mutex_;
  std::unordered_set<Connection*> connections_;
  bool sweeping_ = false;
};

// A connection serving its requests one after the other.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Loop& loop, tcp::socket socket) : loop_(loop), socket_(std::move(socket)) {}

  ~Connection() {
    loop_.Remove(this);
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
    --open_connections;
  }

  void Start() {
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) base_.peer_address = AddressText(peer.address());
    auto local = socket_.local_endpoint(ec);
    if (!ec) base_.local_address = AddressText(local.address());
    loop_.Add(this);
    NextRequest();
  }

  // The sweep, with the loop's lock held (so the socket is still open).
  void CheckDeadline(Clock::rep now) {
    const auto deadline = deadline_.load(std::memory_order_relaxed);
    if (deadline != 0 && now > deadline && !timed_out_.exchange(true)) {
      ::shutdown(socket_.native_handle(), SHUT_RDWR);
    }
  }

 private:
  void SetDeadline(Clock::duration d) {
    deadline_.store((Clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void ClearDeadline() { deadline_.store(0, std::memory_order_relaxed); }

  // Waiting for the next request on a kept-alive connection (the idle limit), then its head.
  void NextRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // CappedBody drops what passes the form limit. (boost::none compares wrongly in 1.74.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (buffer_.size() > 0) return ReadHeader();
    SetDeadline(kIdleLimit);
    socket_.async_read_some(buffer_.prepare(kHeadPiece), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return;  // closed, reset or idle too long: the connection ends here
      self->buffer_.commit(n);
      self->ReadHeader();
    });
  }

  // Head and body go the same way: the parser takes the bytes straight from the connection's
  // buffer, and the socket is read only when they run out. One read per piece and nothing
  // else allocated, where Beast's composed reads allocate their state for every piece.
  void Consume(bool head, beast::error_code& ec) {
    while (buffer_.size() > 0 && !(head ? parser_->is_header_done() : parser_->is_done())) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        return;
      }
      if (ec || used == 0) return;
    }
  }

  // A head must be complete within the head time from its first bytes.
  void ReadHeader() {
    SetDeadline(kHeaderTime);
    HeaderBytes({});
  }

  void HeaderBytes(beast::error_code ec) {  // ec: how the last read ended
    if (ec == asio::error::eof) {
      // As Beast's reads tell it: nothing of a request yet, or a request cut short.
      if (parser_->got_some()) {
        parser_->put_eof(ec);
      } else {
        ec = http::error::end_of_stream;
      }
    }
    if (!ec) Consume(true, ec);
    if (ec || parser_->is_header_done()) return OnHeader(ec);
    socket_.async_read_some(buffer_.prepare(kHeadPiece), [self = shared_from_this()](beast::error_code e, std::size_t n) {
      self->buffer_.commit(n);
      self->HeaderBytes(e);
    });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (timed_out_ || ec == http::error::end_of_stream || ec == asio::error::connection_reset) return;
      const bool too_large = ec == http::error::header_limit;
      Answer bad{too_large ? http::status::request_header_fields_too_large : http::status::bad_request, 11};
      bad.set(http::field::content_type, "text/plain; charset=utf-8");
      bad.body() = too_large ? "431 Request Header Fields Too Large" : "400 Bad Request " + ec.message();
      return Send(std::move(bad), false, false);
    }
    const auto& head = parser_->get();
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      continue_ = "HTTP/" + std::to_string(head.version() / 10) + "." + std::to_string(head.version() % 10) +
                  " 100 Continue\r\n\r\n";
      SetDeadline(kProgressTime);
      asio::async_write(socket_, asio::buffer(continue_), [self = shared_from_this()](beast::error_code e, std::size_t) {
        if (!e) self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  // A body may be large; it only has to keep moving.
  void ReadBody() {
    beast::error_code ec;
    Consume(false, ec);
    if (ec) return;  // a malformed body (a bad chunk): the connection ends
    if (parser_->is_done()) return Handle();
    SetDeadline(kProgressTime);
    socket_.async_read_some(buffer_.prepare(kBodyPiece), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return;  // closed or stalled before the body ended
      self->buffer_.commit(n);
      self->ReadBody();
    });
  }

  void Handle() {
    ClearDeadline();
    auto& req = parser_->get();
    Request request = base_;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(req.body().data);
    request.body_too_large = req.body().too_large;
    const bool head_only = req.method() == http::verb::head;
    const bool keep_alive = req.keep_alive();

    Answer res{http::status::ok, req.version()};
    res.keep_alive(keep_alive);

    const auto mark = request.target.find('?');
    std::string path = request.target.substr(0, mark);
    std::string query = mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
    std::string decoded;
    if (!DecodePath(path, decoded) || path.empty() || path[0] != '/') {
      res.result(http::status::bad_request);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "400 Bad Request";
      res.keep_alive(false);
      return Send(std::move(res), head_only, false);
    }
    std::string clean = CleanPathRedirect(decoded);
    if (!clean.empty()) {
      std::string location = EscapePath(clean) + (query.empty() ? "" : "?" + query);
      res.result(http::status::moved_permanently);
      res.set(http::field::location, location);
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    } else {
      Response response;
      res.body() = HandleRequest(std::move(request), response);
      res.result(static_cast<unsigned>(response.status));
      bool has_type = false;
      for (const auto& [name, value] : response.headers) {
        res.set(name, value);
        if (beast::iequals(name, "Content-Type")) has_type = true;
      }
      if (!has_type) res.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    Send(std::move(res), head_only, keep_alive);
  }

  void Send(Answer res, bool head_only, bool keep_alive) {
    if (!keep_alive) res.keep_alive(false);
    answer_ = std::move(res);
    answer_.prepare_payload();
    serializer_.emplace(answer_);
    if (head_only) serializer_->split(true);
    head_only_ = head_only;
    keep_alive_ = keep_alive;
    WriteSome();
  }

  // Answer bytes too only have to keep moving.
  void WriteSome() {
    SetDeadline(kProgressTime);
    http::async_write_some(socket_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (self->head_only_ ? !self->serializer_->is_header_done() : !self->serializer_->is_done()) {
        return self->WriteSome();
      }
      if (!self->keep_alive_) return;  // the last owner goes: the connection closes
      self->serializer_.reset();
      self->answer_ = {};
      self->NextRequest();
    });
  }

  Loop& loop_;
  tcp::socket socket_;
  Request base_;  // the addresses, the same for every request of the connection
  // No limit of its own (the argument of flat_buffer's constructor is one): the parser's
  // header limit bounds a head, and a body is consumed as it arrives. A limit here would
  // turn heads over it, such as a browser's with many cookies, into "400 buffer overflow".
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<CappedBody>> parser_;
  Answer answer_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::string continue_;
  bool head_only_ = false;
  bool keep_alive_ = false;
  std::atomic<Clock::rep> deadline_{0};
  std::atomic<bool> timed_out_{false};
};

void Loop::ArmSweep() {
  sweep_.expires_after(std::chrono::seconds(1));
  sweep_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now().time_since_epoch().count();
    for (Connection* connection : connections_) connection->CheckDeadline(now);
    if (connections_.empty()) {
      sweeping_ = false;  // nothing to watch: no wake-ups while the agent is idle
    } else {
      ArmSweep();
    }
  });
}

// A page is built in buffers of a few hundred kilobytes that are freed when it is sent. With
// glibc's defaults these come from fresh mappings, or the freed top of a thread's heap goes
// back to the kernel at once, so every page faults its memory in again (pages five to twenty
// times slower). Fixed limits keep up to a megabyte free at the top of each heap: enough for
// the pages in flight, little to hold after a burst. (Fewer heaps than glibc's eight per core
// would hold less, but then the connection threads queue for the heap locks.)
void TuneAllocator() {
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace

std::string CleanPathRedirect(const std::string& path) {
  std::string clean = CleanPath(path);
  return clean == path ? std::string() : clean;
}

std::string ListenAndServe(const std::string& port) {
  TuneAllocator();
  int number = StringToInt(port);
  std::string prefix = "listen tcp :" + port + ": ";
  if (number < 0 || number > 65535 || (number == 0 && port != "0")) return prefix + "invalid port";

  asio::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(number));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);  // one socket for IPv6 and IPv4
  } else {
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(number));
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return prefix + "socket: " + ec.message();
  }
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return prefix + "bind: " + ec.message();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return prefix + "listen: " + ec.message();

  // The loops live as long as the process: their threads never end.
  const unsigned loop_count = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxLoops);
  std::vector<Loop*> loops;
  for (unsigned i = 0; i < loop_count; ++i) {
    loops.push_back(new Loop);
    loops.back()->Start();
  }

  const int max_connections = ConnectionLimit();
  for (size_t next = 0;; ++next) {
    Loop& loop = *loops[next % loops.size()];
    tcp::socket socket(loop.io());
    acceptor.accept(socket, ec);
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ec == asio::error::no_descriptors ? 50 : 0));
        continue;  // temporary: keep serving
      }
      return "accept tcp: " + ec.message();
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    if (open_connections >= max_connections) {
      RefuseBusy(socket);
      continue;
    }
    ++open_connections;
    auto connection = std::make_shared<Connection>(loop, std::move(socket));
    asio::post(loop.io(), [connection] { connection->Start(); });
  }
}

}  // namespace vexilo
