/*
 * Makes HTTP requests through libcurl's easy interface and answers socket-level questions about
 * this machine. Each request initialises libcurl for the process once, opens its own Easy handle
 * inside a BlockingScope, and collects the body through WriteBody, which caps it at
 * kMaxResponseBytes. DoRequest returns only the body of a 200 answer, while DoFormPost hands back
 * status and body whatever the status. IsServerRunning probes the local agent over DoRequest,
 * IsPortFree tries binding a listening socket, and GetLocalIPs lists the non-loopback IPv4
 * addresses.
 */
#include "bxnet.h"
#include "bxblocking.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "build_linux.h"
#include "bxconfig.h"
#include "bxtext.h"

namespace vexilo {

namespace {

// A hostile peer must not be able to fill the memory with one answer.
constexpr size_t kMaxResponseBytes = 128u * 1024 * 1024;

// call_once makes concurrent first requests initialise libcurl exactly once.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning anything but n makes libcurl stop the transfer with a write error.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  // Checked before appending, so the body never grows past the cap.
  if (body->size() + n > kMaxResponseBytes) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

// Frees the handle on every return path; callers check for a null handle.
struct Easy {
  CURL* handle;
  Easy() : handle(curl_easy_init()) {}
  ~Easy() {
    if (handle) curl_easy_cleanup(handle);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
};

}  // namespace

std::string DoRequest(const std::map<std::string, std::string>& options) {
  CurlGlobalInit();
  auto url = options.find("url");
  if (url == options.end()) return "";
  // An absent or empty timeout keeps 10 seconds; zero or a negative number also ends up as 10 at
  // the setopt below.
  long timeout = 10;
  auto t = options.find("timeout");
  if (t != options.end() && !t->second.empty()) timeout = StringToInt(t->second);

  BlockingScope waits;
  Easy easy;
  if (!easy.handle) return "";
  std::string body;
  curl_easy_setopt(easy.handle, CURLOPT_URL, url->second.c_str());
  curl_easy_setopt(easy.handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy.handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy.handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT, timeout > 0 ? timeout : 10L);
  // Keeps libcurl from using signals for its timeouts, which matters when several threads make
  // requests.
  curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(easy.handle);
  long status = 0;
  curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
  // No answer leaves status 0; any status but 200 gives the empty text, while a 200 broken off (a
  // timeout or the size cap) keeps the partial body and logs why.
  if (status != 200) return "";
  if (rc != CURLE_OK) LogError(curl_easy_strerror(rc));  // broke off: keep what was read
  return body;
}

PostResult DoFormPost(const std::string& url, const std::string& form_body, int timeout_seconds) {
  CurlGlobalInit();
  PostResult result;
  BlockingScope waits;
  Easy easy;
  if (!easy.handle) return result;
  // The header list must stay alive through curl_easy_perform and is freed only after it.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  curl_easy_setopt(easy.handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.handle, CURLOPT_POST, 1L);
  curl_easy_setopt(easy.handle, CURLOPT_POSTFIELDS, form_body.data());
  // An explicit size sends the body in full, even with NUL bytes; libcurl reads form_body without
  // copying, so it must outlive the perform.
  curl_easy_setopt(easy.handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_body.size()));
  curl_easy_setopt(easy.handle, CURLOPT_HTTPHEADER, headers);
  // libcurl treats a timeout of 0 as no limit.
  curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT, static_cast<long>(timeout_seconds));
  curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &result.body);
  CURLcode rc = curl_easy_perform(easy.handle);
  curl_slist_free_all(headers);
  curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &result.status);
  // Any HTTP status, 4xx and 5xx included, counts as answered; 0 means no answer arrived.
  result.answered = result.status != 0;
  if (rc != CURLE_OK) LogError(curl_easy_strerror(rc));
  return result;
}

// Unreserved characters stay, a blank becomes '+', and every other byte becomes %XX; for example
// "a b&c" becomes "a+b%26c".
std::string FormEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  // Iterating as unsigned char keeps isalnum's argument in range, so a byte such as 0xC3 is
  // written as %C3.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool IsServerRunning() {
  std::string port = GetCurrentPort();
  // The reply is trimmed and must be exactly "Vexilo"; no answer or any other text means not
  // running.
  std::string answer = TrimSpaces(DoRequest({{"url", "http://localhost:" + port + "/default/running"}}));
  if (answer != "Vexilo") return false;
  LogPublic("App \"" + answer + "\" is running running on port " + port);
  return true;
}

bool IsPortFree(const std::string& port) {
  int number = StringToInt(port);
  // Text that names no port can't be listened on (StringToInt reads it as 0, "any port").
  if (number < 0 || number > 65535 || (number == 0 && port != "0")) return false;
  // Try the dual-stack address first, as the server listens; fall back to IPv4 only.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Option values for setsockopt: 1 turns SO_REUSEADDR on, 0 turns IPV6_V6ONLY off.
  int one = 1, zero = 0;
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    // With IPV6_V6ONLY off the socket also covers IPv4, so a listener on the port in either family
    // makes the bind fail; SO_REUSEADDR keeps lingering TIME_WAIT connections from counting as
    // busy.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(number));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    // When the IPv6 socket could be created its answer is final; the IPv4 attempt runs only
    // without IPv6 support.
    return ok;
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(number));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

void OpenBrowser(const std::string& url) { StartDetached({"xdg-open", url}); }

// The kernel's node name; the empty text when uname fails.
std::string GetHostname() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  return u.nodename;
}

std::vector<std::string> GetLocalIPs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Entries without an address or netmask are skipped.
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    in_addr v4{};
    if (i->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      // Only IPv4-mapped IPv6 addresses count; their last four bytes hold the IPv4 address.
      if (!IN6_IS_ADDR_V4MAPPED(&a6)) continue;
      std::memcpy(&v4, a6.s6_addr + 12, 4);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v4, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

std::string GetLocalIP() {
  auto ips = GetLocalIPs();
  // The first address in getifaddrs order; the empty text when there is none.
  return ips.empty() ? std::string() : ips.front();
}

}  // namespace vexilo
