// HTTP over loopback: libcurl for well-formed requests, a plain socket for anything else.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "harness.h"

namespace vexilo::test {

namespace {

using Clock = std::chrono::steady_clock;

// Returns a lower-cased copy; each char goes through unsigned char first, because std::tolower is
// only defined for values in that range or EOF.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Strips spaces, tabs, CR and LF from both ends, so a raw header line "  Host: x\r\n" split at the
// colon gives "Host" and "x"; an empty or all-blank text gives "".
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Case-insensitive test for a header line that starts with the name followed directly by a colon:
// "content-type: text/plain" matches "Content-Type", but "Content-Type : x" does not.
bool HasHeader(const std::vector<std::string>& headers, const std::string& name) {
  const std::string prefix = Lower(name) + ":";
  return std::any_of(headers.begin(), headers.end(),
                     [&](const std::string& header) { return Lower(header).rfind(prefix, 0) == 0; });
}

// libcurl write callback. Returning the full byte count tells libcurl every byte was taken; any
// other value would abort the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// libcurl calls this once per received header line, including the status line and the closing
// blank line, which has no colon and is ignored. Names are stored lower-cased and trimmed; a
// repeated header keeps its last value.
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
  const std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    headers.clear();  // a new answer (after "100 Continue") replaces the headers of the last one
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
  }
  return size * count;
}

// Runs curl_global_init at most once per process, even when several test threads send their first
// request at the same time.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Names were stored lower-cased by CollectHeader, so the lookup lower-cases too. A missing header
// and a header with an empty value both give "".
std::string HttpResult::Header(const std::string& name) const {
  const auto found = headers.find(Lower(name));
  return found == headers.end() ? "" : found->second;
}

// ok is true whenever the transfer completed, whatever the HTTP status, so 404 or 500 still count
// as ok; it stays false if the handle cannot be made or libcurl reports a transport error.
HttpResult HttpRequest(const std::string& method, const std::string& url, const std::string& body,
                       const std::vector<std::string>& headers, long timeout_seconds) {
  InitCurlOnce();
  HttpResult result;
  // The handle is cleaned up on every return path, including the early one below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return result;

  // A copy, so the caller's header list is not changed by the added "Expect:".
  std::vector<std::string> all_headers = headers;
  // A body over 1 KiB would otherwise wait for "100 Continue" first.
  if (!HasHeader(headers, "Expect")) all_headers.push_back("Expect:");
  curl_slist* list = nullptr;
  // curl_slist_append copies each string; the list must stay alive until curl_easy_perform is
  // done, which list_owner guarantees by freeing it only when the function returns.
  for (const auto& header : all_headers) list = curl_slist_append(list, header.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_owner(list, curl_slist_free_all);

  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, since these requests may run on many test
  // threads at once.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Tests look at redirects themselves, and at paths exactly as written ("//x", "/a/../b").
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  // Loopback only: a proxy from the environment must not see these requests.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  // A limit on the whole transfer in seconds, connection included; 0 means none.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &result.headers);
  // POST, PUT and PATCH get a body even when it is empty, so the request carries "Content-Length:
  // 0". libcurl keeps only the pointer, which is valid because body outlives curl_easy_perform.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // The size is given explicitly, so a body with NUL bytes is sent whole instead of being cut at
    // the first one.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  }
  // Without NOBODY, libcurl would wait for a body after the headers of a HEAD answer.
  if (method == "HEAD") curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  // Set last: the options above would otherwise pick the method token themselves.
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());

  if (curl_easy_perform(handle) == CURLE_OK) {
    result.ok = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
  }
  return result;
}

HttpResult HttpGet(const std::string& url, const std::vector<std::string>& headers) {
  return HttpRequest("GET", url, "", headers);
}

HttpResult HttpPostForm(const std::string& url, const std::string& form_body, const std::vector<std::string>& headers) {
  std::vector<std::string> all_headers = headers;
  if (!HasHeader(headers, "Content-Type")) all_headers.push_back("Content-Type: application/x-www-form-urlencoded");
  return HttpRequest("POST", url, form_body, all_headers);
}

// Keeps the RFC 3986 unreserved characters and percent-encodes every other byte in upper-case hex,
// so a space becomes "%20", not "+". For byte 0xC3, c >> 4 is 12, giving 'C', and c & 15 is 3,
// giving '3': "%C3".
std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}

// Returns whatever the peer sent until it closed, failed or the timeout ran out. An empty result
// may mean that resolving or connecting failed, or that the peer sent nothing.
std::string RawHttp(const std::string& host, int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0) return "";
  int fd = -1;
  // Tries the resolved addresses in order and keeps the first socket that connects.
  for (addrinfo* a = addresses; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(addresses);
  if (fd < 0) return "";

  // The peer may answer and close before it read everything; what it sent back still counts.
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a peer that has already closed return an error rather than
    // raise SIGPIPE in the test process.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }

  std::string answer;
  const auto deadline = Clock::now() + timeout;
  char buffer[65536];
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pfd{fd, POLLIN, 0};
    // The extra millisecond keeps poll from being handed 0 when less than a millisecond is left,
    // which would return at once and spin. A timeout or EINTR just loops back to the deadline
    // check.
    const int ready = poll(&pfd, 1, static_cast<int>(left) + 1);
    if (ready <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // recv returns 0 once the peer closes, which ends the answer.
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

}  // namespace vexilo::test
