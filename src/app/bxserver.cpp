// Boost.Beast over blocking sockets, one thread per connection: a handler may block for
// up to 20 s (a print job waiting for lpr) without stalling anybody else.
#include "bxserver.h"

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <utility>  // Boost 1.74's Asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <cstring>
#include <thread>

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
// Bounds for clients that stop half-way: a request head must arrive within this time,
// and body or answer bytes must move at least once per progress interval.
constexpr auto kIdleLimit = std::chrono::seconds(300);
constexpr auto kHeaderTime = std::chrono::seconds(30);
constexpr auto kProgressTime = std::chrono::seconds(60);

// Connections served at once, each by a thread of its own holding one descriptor. Past the
// bound a new connection is answered 503 at once (instead of waiting unaccepted once the
// descriptors run out), and the descriptors that a print job needs (job file, lpr's pipes,
// preferences, log) are never all taken by clients.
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

// A socket whose reads and writes give up at a deadline, so a client that stops half-way
// can't hold its thread forever. The wait for the next request on a kept-alive connection
// is a plain blocking read bounded by the socket's receive time-out (the idle limit): one
// system call, where poll and read were two. Other reads wait in poll for their deadline;
// writes go out at once when the send buffer has room (the usual case) and only a full
// buffer waits in poll.
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit TimedSocket(tcp::socket& s) : socket_(s) {
    timeval idle{static_cast<time_t>(kIdleLimit.count()), 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  }
  executor_type get_executor() { return socket_.get_executor(); }

  void SetDeadline(std::chrono::steady_clock::time_point d) { deadline_ = d; }
  void SetProgressTimeout(std::chrono::seconds t) { progress_ = t; }

  // The first bytes of the next request, waiting at most the idle limit.
  std::size_t ReadIdle(asio::mutable_buffer buffer, beast::error_code& ec) {
    std::size_t n = Transfer(false, buffer, 0, ec);
    if (ec == asio::error::would_block) ec = beast::error::timeout;
    return n;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    for (;;) {
      if (!Wait(POLLIN, ec)) return 0;
      std::size_t n = Transfer(false, buffers, MSG_DONTWAIT, ec);
      if (ec != asio::error::would_block) return n;
    }
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    for (;;) {
      std::size_t n = Transfer(true, buffers, MSG_DONTWAIT, ec);
      if (ec != asio::error::would_block) return n;
      if (!Wait(POLLOUT, ec)) return 0;
    }
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  // One sendmsg or recvmsg over (up to 64 pieces of) the buffer sequence.
  template <class BufferSequence>
  std::size_t Transfer(bool send, const BufferSequence& buffers, int flags, beast::error_code& ec) {
    iovec iov[64];
    std::size_t count = 0, total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < 64; ++it) {
      const auto& piece = *it;
      if (piece.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(static_cast<const void*>(piece.data()));
      iov[count].iov_len = piece.size();
      total += piece.size();
      ++count;
    }
    ec = {};
    if (total == 0) return 0;
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    for (;;) {
      ssize_t n = send ? ::sendmsg(socket_.native_handle(), &message, flags | MSG_NOSIGNAL)
                       : ::recvmsg(socket_.native_handle(), &message, flags);
      if (n > 0 || (n == 0 && send)) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ec = asio::error::would_block;
      } else {
        ec = beast::error_code(errno, boost::system::system_category());
      }
      return 0;
    }
  }

  bool Wait(short events, beast::error_code& ec) {
    auto now = std::chrono::steady_clock::now();
    auto until = now + progress_;
    if (deadline_ != std::chrono::steady_clock::time_point{} && deadline_ < until) until = deadline_;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ec = beast::error::timeout;
        return false;
      }
      pollfd p{socket_.native_handle(), events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec = beast::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  tcp::socket& socket_;
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::seconds progress_{kProgressTime};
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

void Send(TimedSocket& stream, Answer& res, bool head_only) {
  res.prepare_payload();
  beast::error_code ec;
  if (head_only) {
    http::response_serializer<http::string_body> sr(res);
    http::write_header(stream, sr, ec);
  } else {
    http::write(stream, res, ec);
  }
}

void Session(tcp::socket socket) {
  struct Release {
    ~Release() { --open_connections; }
  } release;
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  Request base;
  auto peer = socket.remote_endpoint(ec);
  if (!ec) base.peer_address = AddressText(peer.address());
  auto local = socket.local_endpoint(ec);
  if (!ec) base.local_address = AddressText(local.address());

  TimedSocket stream(socket);
  // No limit of its own (the argument of flat_buffer's constructor is one): the parser's
  // header limit bounds a head, and a body is consumed as it arrives. A limit here would
  // turn heads over it, such as a browser's with many cookies, into "400 buffer overflow".
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<CappedBody> parser;
    parser.header_limit(kHeaderLimit);
    // CappedBody drops what passes the form limit. (boost::none compares wrongly in 1.74.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());

    // Waiting for the next request on a kept-alive connection, then its head.
    if (buffer.size() == 0) {
      beast::error_code wait_ec;
      buffer.commit(stream.ReadIdle(buffer.prepare(4096), wait_ec));
      if (wait_ec) break;
    }
    stream.SetDeadline(std::chrono::steady_clock::now() + kHeaderTime);
    stream.SetProgressTimeout(kProgressTime);
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::connection_reset) break;
      Answer bad{ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                  : http::status::bad_request,
                 11};
      bad.set(http::field::content_type, "text/plain; charset=utf-8");
      bad.set(http::field::connection, "close");
      bad.body() = ec == http::error::header_limit ? "431 Request Header Fields Too Large" : "400 Bad Request " + ec.message();
      Send(stream, bad, false);
      break;
    }
    auto& head = parser.get();
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      Answer cont{http::status::continue_, head.version()};
      http::response_serializer<http::string_body> sr(cont);
      http::write_header(stream, sr, ec);
    }
    stream.SetDeadline({});  // a body may be large; it only has to keep moving
    if (!parser.is_done()) http::read(stream, buffer, parser, ec);
    if (ec) break;

    auto& req = parser.get();
    Request request = base;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(req.body().data);
    request.body_too_large = req.body().too_large;
    bool head_only = req.method() == http::verb::head;
    bool keep_alive = req.keep_alive();

    Answer res{http::status::ok, req.version()};
    res.keep_alive(keep_alive);

    std::string path = request.target.substr(0, request.target.find('?'));
    std::string query = request.target.find('?') == std::string::npos
                            ? std::string()
                            : request.target.substr(request.target.find('?') + 1);
    std::string decoded;
    if (!DecodePath(path, decoded) || path.empty() || path[0] != '/') {
      res.result(http::status::bad_request);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "400 Bad Request";
      res.keep_alive(false);
      Send(stream, res, head_only);
      break;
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
      res.body() = HandleRequest(request, response);
      res.result(static_cast<unsigned>(response.status));
      bool has_type = false;
      for (const auto& [name, value] : response.headers) {
        res.set(name, value);
        if (beast::iequals(name, "Content-Type")) has_type = true;
      }
      if (!has_type) res.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    Send(stream, res, head_only);
    if (!keep_alive) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

// A page is built in buffers of a few hundred kilobytes that are freed when it is sent. With
// glibc's defaults these come from fresh mappings, or the freed top of a thread's heap goes
// back to the kernel, so every page faults its memory in again (twenty times slower pages).
// Fixed limits keep up to a few megabytes per heap. (Fewer heaps than glibc's eight per core
// would keep less after a burst, but then the connection threads queue for the heap locks.)
void TuneAllocator() {
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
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

  const int max_connections = ConnectionLimit();
  for (;;) {
    tcp::socket socket(io);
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
    try {
      std::thread(Session, std::move(socket)).detach();
    } catch (const std::system_error&) {
      --open_connections;  // no thread could be made: drop this connection, keep accepting
    }
  }
}

}  // namespace vexilo
