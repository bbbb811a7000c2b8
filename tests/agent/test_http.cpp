// The web server and the dispatcher seen from a client: the real agent in a program folder
// of its own, HTTP over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace vexilo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kNoCache = "no-store, no-cache, must-revalidate, post-check=0, pre-check=0";
// Compared as one whole string, so the order, spacing and spelling of the names all have to match
// the agent's answer exactly.
constexpr const char* kAllowHeaders =
    "Content-Type, Depth, User-Agent, X-File-Size, X-Requested-With, If-Modified-Since, X-File-Name, Cache-Control";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
// A complete header line rather than a value: it goes straight into request header lists and is
// spliced into raw requests followed by "\r\n".
constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded";
// 10 * 1024 * 1024 bytes. A form body of exactly this size still gives fields, and one byte more
// gives none.
constexpr size_t kFormLimit = 10485760;

// lpstat must not find the machine's own scheduler.
Agent::Options Isolated() {
  Agent::Options options;
  options.env = {{"CUPS_SERVER", "/nonexistent/cups.sock"}};
  return options;
}

// Substring test for bodies where only a fragment is checked, such as a title or a script call
// inside a full page.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One TCP connection to the agent that a test drives request by request.
class Connection {
 public:
  // Opens a blocking loopback socket. If connect fails, fd_ goes back to -1, so ok() reports the
  // failure and the destructor closes nothing.
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If socket() itself failed, fd_ is already negative and connect is skipped.
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so that two objects never close the same descriptor.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Loops because send may accept only part of the buffer. MSG_NOSIGNAL makes a write to a closed
  // peer return an error instead of raising SIGPIPE and killing the test. Returns false on an
  // error or a zero-byte send.
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // One answer with a Content-Length body: status line and headers, then the body.
  // Empty when the connection ends first.
  std::string ReadAnswer(std::string* body = nullptr, std::chrono::milliseconds timeout = 10s) {
    // Answers are cut out of the shared pending_ buffer. Bytes past one answer stay there for the
    // next call, which is how two pipelined answers that arrive in one read get split.
    const auto deadline = Clock::now() + timeout;
    size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return "";
    }
    const std::string head = pending_.substr(0, head_end + 4);
    size_t length = 0;
    // Only these two spellings are recognised. A head with neither counts as having a body of
    // length 0, and if both appear the later one wins. stoul parses the digits and stops at the
    // "\r".
    for (const std::string name : {"Content-Length: ", "content-length: "}) {
      if (const auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + name.size()));
    }
    // For example, a 120-byte head with "Content-Length: 14" waits until pending_ holds 134 bytes;
    // hitting the deadline first gives "".
    while (pending_.size() < head.size() + length) {
      if (!Fill(deadline)) return "";
    }
    if (body) *body = pending_.substr(head.size(), length);
    // Removes exactly this answer, so the start of a following answer is kept.
    pending_.erase(0, head.size() + length);
    return head;
  }

  // True when the peer closed the connection (and sent nothing more) within the timeout.
  bool ClosedByPeer(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    const size_t before = pending_.size();
    // Drains until Fill fails: on a timeout, an error or the end of the stream. Any byte that
    // arrives makes pending_ grow, so the result is false even if a close follows.
    while (Fill(deadline)) {
    }
    // closed_ is set only when recv reports the end or an error. A plain timeout leaves it false,
    // which means the connection is still open.
    return closed_ && pending_.size() == before;
  }

 private:
  // Waits until the deadline at most for one readable event, then reads a single chunk of up to 64
  // KiB. Returns false on a timeout or poll error without touching closed_, and sets closed_ when
  // recv gives 0 or less.
  bool Fill(Clock::time_point deadline) {
    // Truncated to whole milliseconds, so less than 1 ms left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
  // Sticky: once set it stays set for the lifetime of the object.
  bool closed_ = false;
};

// Peak resident memory of a process, in bytes.
size_t PeakMemory(int pid) {
  // VmHWM is reported in kB. For example, "VmHWM:    5120 kB" gives 5242880: stoul skips the
  // blanks and stops before "kB". A missing line gives 0, which the memory test rejects.
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

// ---------------------------------------------------------------------------------------

TEST(PathCleaning, UncleanPathsAreRedirectedWithTheQuery) {
  // Each case expects a 301 to the cleaned path with the query passed through verbatim, for both
  // GET and POST. Percent-encoded dots and slashes are decoded before the dot segments are
  // removed, so "/static/..%2f..%2fetc/passwd" collapses to "/etc/passwd". The redirect is only
  // inspected here and is not followed.
  Agent agent(Isolated());
  ASSERT_TRUE(agent.Running());
  const struct {
    std::string path;
    std::string location;
  } cases[] = {
      {"//print/list", "/print/list"},
      {"/print//list", "/print/list"},
      {"/print/../print/list", "/print/list"},
      {"/print/./list?x=1&y=%20", "/print/list?x=1&y=%20"},
      {"/print/%2e%2e/print/list", "/print/list"},
      {"/print/%2E%2E/print/list?a=b", "/print/list?a=b"},
      {"/print/.%2E/print/list", "/print/list"},
      {"/static/..%2f..%2fetc/passwd", "/etc/passwd"},
      {"/x/..", "/"},
      {"//?q=1", "/?q=1"},
  };
  for (const auto& c : cases) {
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + " " + c.path);
      const auto answer = HttpRequest(method, agent.Url(c.path));
      // No Location header would give "" and fail the comparison.
      EXPECT_EQ(answer.status, 301);
      EXPECT_EQ(answer.Header("Location"), c.location);
      EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), "");  // the dispatcher wasn't reached
      EXPECT_EQ(answer.Header("Cache-Control"), "");
    }
  }
  EXPECT_EQ(HttpGet(agent.Url("/print/status/")).status, 200);  // a trailing slash is clean
}

// Segment matching ignores case ("/PRINT/Status"), but the not-found text echoes the path as sent
// ("Static/vexilo.js"). Extra segments after an action are ignored. A single segment gets "/index"
// appended in the text ("foo/index"), and longer paths show only their first two segments
// ("foo/bar/baz" gives "foo/bar"). Even unknown paths answer 200.
TEST(Routing, PathsToActionsAndTheNotFoundText) {
  Agent agent(Isolated());
  ASSERT_TRUE(agent.Running());
  const struct {
    std::string method;
    std::string path;
    std::string body;  // exact, or the beginning when it ends in "..."
  } cases[] = {
      {"GET", "/print/status", "Ready to print"},
      {"GET", "/PRINT/Status", "Ready to print"},
      {"GET", "/print/status/extra/more", "Ready to print"},
      {"POST", "/print/status?x=1", "Ready to print"},
      {"GET", "/Print/LIST", "[..."},
      {"GET", "/print/list/extra", "[..."},
      {"GET", "/api/printers", "[..."},
      {"GET", "/default/running", "Vexilo"},
      {"GET", "/Default/RUNNING", "Vexilo"},
      {"GET", "/running", "1"},
      {"OPTIONS", "/running", "1"},
      {"GET", "/", "<!DOCTYPE html>..."},
      {"GET", "/default", "<!DOCTYPE html>..."},
      {"GET", "/default/index?lang=x", "<!DOCTYPE html>..."},
      {"GET", "/foo", "module not found: foo/index"},
      {"DELETE", "/foo/", "module not found: foo/index"},
      {"GET", "/foo/bar/baz", "module not found: foo/bar"},
      {"GET", "/print/nothing", "module not found: print/nothing"},
      {"GET", "/static/readme", "module not found: static/readme"},
      {"GET", "/Static/vexilo.js", "module not found: Static/vexilo.js"},
      {"GET", "/static/img/logo.PNG", "module not found: static/img"},
      {"GET", "/page.js", "module not found: page.js/index"},
      {"GET", "/print_list", "module not found: print_list/index"},
      {"GET", "/default/GetOutput", "module not found: default/GetOutput"},
      {"GET", "/a%20b/c%2Fd", "module not found: a%20b/c%2Fd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto answer = HttpRequest(c.method, agent.Url(c.path));
    EXPECT_EQ(answer.status, 200);
    // A body ending in "..." means a prefix comparison. The size check keeps a bare "..." as an
    // exact comparison instead of an empty prefix.
    const bool prefix = c.body.size() > 3 && c.body.ends_with("...");
    if (prefix) {
      // rfind with position 0 can only match at the start, so the result is 0 exactly when the
      // body begins with the prefix.
      EXPECT_EQ(answer.body.rfind(c.body.substr(0, c.body.size() - 3), 0), 0u) << answer.body.substr(0, 200);
    } else {
      EXPECT_EQ(answer.body, c.body);
    }
    const bool not_found = c.body.starts_with("module not found: ");
    // Not-found answers are plain text with no caching headers, while every action answer is HTML
    // with no-cache.
    EXPECT_EQ(answer.Header("Content-Type"), not_found ? kText : kHtml);
    EXPECT_EQ(answer.Header("Cache-Control"), not_found ? "" : kNoCache);
  }
}

// Cross-origin headers go on the print API, /running and the scripts, but not on /default/running
// or /settings. Script answers carry no caching headers, and their type follows the file:
// vexilo_local.js answers as plain text.
TEST(Headers, NoCacheOnActionsCrossOriginOnThePrintApiAndTheScripts) {
  Agent agent(Isolated());
  ASSERT_TRUE(agent.Running());
  const struct {
    std::string method;
    std::string path;
    std::vector<std::string> request_headers;
    bool cross_origin;
    bool no_cache;
    std::string content_type;
  } cases[] = {
      {"GET", "/print/status", {}, true, true, kHtml},
      {"OPTIONS", "/print", {}, true, true, kHtml},
      {"OPTIONS", "/api/print", {}, true, true, kHtml},
      {"GET", "/print/list", {}, true, true, kHtml},
      {"GET", "/running", {}, true, true, kHtml},
      {"GET", "/default/running", {}, false, true, kHtml},
      {"GET", "/static/vexilo.js?x=1", {}, true, false, "text/javascript"},
      {"GET", "/static/vexilo_local.js", {}, true, false, kText},
      {"GET", "/settings", {}, false, true, kHtml},
      {"GET", "/settings", {"X-Requested-With: XMLHttpRequest"}, false, true, kHtml},
      {"GET", "/foo", {}, false, false, kText},
  };
  for (const auto& c : cases) {
    // The first request header is added to the trace so that the two /settings cases can be told
    // apart.
    SCOPED_TRACE(c.method + " " + c.path + (c.request_headers.empty() ? "" : " " + c.request_headers[0]));
    const auto answer = HttpRequest(c.method, agent.Url(c.path), "", c.request_headers);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("Content-Type"), c.content_type);
    EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), c.cross_origin ? "*" : "");
    // All three CORS headers are present or missing together, with fixed values.
    EXPECT_EQ(answer.Header("Access-Control-Allow-Methods"), c.cross_origin ? "OPTIONS, GET, POST" : "");
    EXPECT_EQ(answer.Header("Access-Control-Allow-Headers"), c.cross_origin ? kAllowHeaders : "");
    EXPECT_EQ(answer.Header("Cache-Control"), c.no_cache ? kNoCache : "");
    EXPECT_EQ(answer.Header("Expires"), c.no_cache ? "-1" : "");
    EXPECT_EQ(answer.Header("Pragma"), c.no_cache ? "no-cache" : "");
  }

  // The layout wraps a page unless a script asks for it.
  const auto page = HttpGet(agent.Url("/settings"));
  // The XMLHttpRequest header asks for the bare page without the layout.
  const auto fragment = HttpGet(agent.Url("/settings"), {"X-Requested-With: XMLHttpRequest"});
  EXPECT_TRUE(Has(page.body, "<title>Vexilo Brivaxo</title>"));
  EXPECT_FALSE(Has(fragment.body, "<title>"));
  EXPECT_TRUE(Has(fragment.body, "name=\"remote_servers\""));
  // The full page has to contain the fragment verbatim, so the layout only wraps it and changes
  // nothing inside.
  EXPECT_TRUE(Has(page.body, fragment.body));
}

// Files under the working directory's "static" folder, and nothing outside it.
TEST(StaticFiles, ServedFromTheWorkingDirectoryOnly) {
  // The cases cover the type chosen by extension, a query being ignored, and missing files,
  // folders and program-folder files giving an empty body with the extension's type. A .txt file
  // is not served as a static file: it falls through to the not-found text.
  Agent agent(Isolated());
  ASSERT_TRUE(agent.Running());
  const std::string root = agent.work_dir() + "/static";
  // The length is given explicitly so that the embedded NUL bytes stay in the string; this checks
  // that a binary body arrives intact.
  const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 17);
  MakeDirs(root + "/css");
  MakeDirs(root + "/img");
  MakeDirs(root + "/js");
  // A folder whose name looks like a stylesheet, so that the server must answer it like a missing
  // file.
  MakeDirs(root + "/folder.css");
  WriteFile(root + "/css/site.css", "body { color: red }\n");
  WriteFile(root + "/img/pic.png", png);
  WriteFile(root + "/icon.ico", "ico");
  WriteFile(root + "/a.svg", "<svg/>");
  WriteFile(root + "/js/app.js", "var a;");
  WriteFile(root + "/readme.txt", "text");
  // Mode 0000 makes the file unreadable for anyone but root.
  WriteFile(root + "/noread.css", "hidden", 0000);
  MakeDirs(agent.program_dir() + "/static");
  // A file with the same name in the program folder must not be served, because lookups are
  // relative to the working directory.
  WriteFile(agent.program_dir() + "/static/program.css", "program folder");

  const struct {
    std::string path;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"/static/css/site.css", "text/css", "body { color: red }\n"},
      {"/static/img/pic.png?v=2", "image/png", png},
      {"/static/icon.ico", "image/x-icon", "ico"},
      {"/static/a.svg", "image/svg+xml", "<svg/>"},
      {"/static/js/app.js", "text/javascript", "var a;"},
      {"/static/missing.css", "text/css", ""},
      {"/static/folder.css", "text/css", ""},
      {"/static/program.css", "text/css", ""},
      {"/static/readme.txt", kText, "module not found: static/readme.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = HttpGet(agent.Url(c.path));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("Content-Type"), c.content_type);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.Header("Cache-Control"), "");
  }
  // root can read regardless of the mode bits, so this case runs only without root.
  if (::geteuid() != 0) {
    EXPECT_EQ(HttpGet(agent.Url("/static/noread.css")).body, "");
  }

  // Ways out of the folder, raw and percent-encoded; redirects are followed.
  WriteFile(agent.work_dir() + "/secret.css", "SECRET work");
  // Both candidate folders hold a SECRET file, so an escape into either one is detected.
  WriteFile(agent.program_dir() + "/secret.css", "SECRET program");
  const std::string escapes[] = {
      "/static/../secret.css",
      "/static/css/../../secret.css",
      "/static/%2e%2e/secret.css",
      "/static/%2E%2E/secret.css",
      "/static/..%2fsecret.css",
      "/static/css/..%2F..%2Fsecret.css",
      "/static/%2e%2e%2fsecret.css",
      "/static/%252e%252e/secret.css",
      "/static/./../../secret.css",
      "/static//../secret.css",
  };
  for (const auto& escape : escapes) {
    SCOPED_TRACE(escape);
    std::string path = escape;
    // Follows up to three redirects, checking every body along the way, because path cleaning
    // answers with a Location that is requested in turn.
    for (int hop = 0; hop < 3; ++hop) {
      const auto answer = HttpGet(agent.Url(path));
      EXPECT_FALSE(Has(answer.body, "SECRET")) << path;
      if (answer.status != 301) break;
      path = answer.Header("Location");
    }
    // The same escape is also sent byte for byte in a raw HTTP/1.0 request, without going through
    // the URL-based helper.
    const std::string raw = RawHttp("127.0.0.1", agent.port(), "GET " + escape + " HTTP/1.0\r\n\r\n");
    EXPECT_FALSE(Has(raw, "SECRET"));
  }
  // An absolute-form request target, to check that it is cleaned as well.
  const std::string absolute =
      RawHttp("127.0.0.1", agent.port(), "GET http://127.0.0.1/static/../secret.css HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(Has(absolute, "SECRET"));
}

// Form fields reach RequestValues and Values, query parameters RequestValues only. The
// settings page shows both: its title is Values "title", its notice needs RequestValues
// "success" to be exactly "1".
TEST(FormFields, BodyAndQueryAsThePageSeesThem) {
  // Repeated query values are joined: "success=1&success=" still gives exactly "1", but two 1s do
  // not. The query beats the body for RequestValues (body 1 and query 2 give no notice), while the
  // body's title still reaches Values. A query title never reaches Values. Only urlencoded bodies
  // are parsed; multipart and text/plain bodies give no fields.
  Agent agent(Isolated());
  ASSERT_TRUE(agent.Running());
  const std::string notice = "forceNotice(\"Settings updated successfully!\")";
  const std::string multipart =
      "--XX\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nFromBody\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"success\"\r\n\r\n1\r\n--XX--\r\n";
  const struct {
    std::string name;
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
    std::string title;
    bool notice;
  } cases[] = {
      {"nothing", "GET", "/settings", "", "", "Vexilo Brivaxo", false},
      {"query", "GET", "/settings?success=1", "", "", "Vexilo Brivaxo", true},
      {"values joined", "GET", "/settings?success=1&success=", "", "", "Vexilo Brivaxo", true},
      {"values joined twice", "GET", "/settings?success=1&success=1", "", "", "Vexilo Brivaxo", false},
      {"query wins over body", "POST", "/settings?success=2", kForm, "title=FromBody&success=1", "FromBody", false},
      {"body alone", "POST", "/settings?title=FromQuery", kForm, "success=1", "Vexilo Brivaxo", true},
      {"plus and escapes", "POST", "/settings", kForm, "title=A+%26+B&success=%31", "A &amp; B", true},
      {"multipart", "POST", "/settings", "Content-Type: multipart/form-data; boundary=XX", multipart,
       "Vexilo Brivaxo", false},
      {"text body", "POST", "/settings", "Content-Type: text/plain", "title=FromBody&success=1", "Vexilo Brivaxo",
       false},
      // Each request has its own copy: the title above is gone again.
      {"next request", "GET", "/settings", "", "", "Vexilo Brivaxo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    // An empty content_type means the request has no Content-Type line at all.
    if (!c.content_type.empty()) headers.push_back(c.content_type);
    const auto answer = HttpRequest(c.method, agent.Url(c.target), c.body, headers);
    ASSERT_EQ(answer.status, 200);
    // The page HTML-escapes the title, so "A & B" appears as "A &amp; B".
    EXPECT_TRUE(Has(answer.body, "<title>" + c.title + "</title>")) << answer.body.substr(0, 600);
    EXPECT_EQ(Has(answer.body, notice), c.notice);
  }
}

TEST(FormFields, BodiesOverTenMegabytesGiveNoFields) {
  Agent agent(Isolated());
  ASSERT_TRUE(agent.Running());
  const std::string fields = "title=Big&success=1&pad=";
  const struct {
    std::string target;
    size_t size;
    std::string title;
    bool notice;
  } cases[] = {
      {"/settings", kFormLimit, "Big", true},
      {"/settings", kFormLimit + 1, "Vexilo Brivaxo", false},
      {"/settings?success=1", kFormLimit + 1, "Vexilo Brivaxo", true},  // the query is read either way
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.target);
    // Pads with 'p' so that the body is exactly c.size bytes. fields is 24 characters long, so the
    // first case adds 10485736 'p's.
    const std::string body = fields + std::string(c.size - fields.size(), 'p');
    const auto answer = HttpPostForm(agent.Url(c.target), body);
    ASSERT_EQ(answer.status, 200);
    EXPECT_TRUE(Has(answer.body, "<title>" + c.title + "</title>"));
    EXPECT_EQ(Has(answer.body, "forceNotice(\"Settings updated successfully!\")"), c.notice);
  }
}

// A body far over the limit is read and dropped as it arrives, with a length given in
// advance or in chunks.
TEST(FormFields, LargeBodiesAreNotHeldInMemory) {
  Agent agent(Isolated());
  ASSERT_TRUE(agent.Running());
  // A body of 128 MiB, sent as 128 pieces of 1 MiB.
  constexpr size_t kBody = 128u << 20;
  constexpr size_t kPiece = 1u << 20;
  const std::string piece(kPiece, 'x');
  // VmHWM never goes down, so the difference afterwards is the growth caused by both requests
  // together.
  const size_t before = PeakMemory(agent.pid());
  ASSERT_GT(before, 0u);

  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    Connection connection(agent.port());
    ASSERT_TRUE(connection.ok());
    // /print/status answers "Ready to print" whatever the body is, so the only work the agent does
    // is reading and dropping it.
    std::string head = "POST /print/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(kForm) + "\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
    ASSERT_TRUE(connection.Send(head));
    char size_line[32];
    // Chunk sizes are hexadecimal: 1 MiB gives "100000\r\n". All chunks are the same size, so the
    // line is built once.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", kPiece);
    for (size_t sent = 0; sent < kBody; sent += kPiece) {
      // Each chunk is framed as its size line, its data and a CRLF.
      ASSERT_TRUE(connection.Send(chunked ? size_line + piece + "\r\n" : piece));
    }
    if (chunked) {
      // A zero-size chunk followed by an empty trailer ends the body.
      ASSERT_TRUE(connection.Send("0\r\n\r\n"));
    }
    std::string body;
    // The 60 s limit allows the agent time to read all 128 MiB before it answers.
    EXPECT_NE(connection.ReadAnswer(&body, 60s).find("HTTP/1.1 200"), std::string::npos);
    EXPECT_EQ(body, "Ready to print");
  }
  // Growth has to stay under 48 MiB, well below the 128 MiB of either body.
  EXPECT_LT(PeakMemory(agent.pid()) - before, 48u << 20) << "peak before: " << before;
}

TEST(Connections, KeepAliveAndClose) {
  Agent agent(Isolated());
  ASSERT_TRUE(agent.Running());
  const struct {
    std::string name;
    std::string version;
    std::string connection_header;
    bool stays_open;
  } cases[] = {
      {"HTTP/1.1", "HTTP/1.1", "", true},
      {"HTTP/1.1 close", "HTTP/1.1", "Connection: close\r\n", false},
      {"HTTP/1.0", "HTTP/1.0", "", false},
      {"HTTP/1.0 keep-alive", "HTTP/1.0", "Connection: keep-alive\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(agent.port());
    ASSERT_TRUE(connection.ok());
    // With no Connection header the version decides: HTTP/1.1 stays open and HTTP/1.0 closes. The
    // header overrides this either way.
    const std::string request = "GET /print/status " + c.version + "\r\nHost: 127.0.0.1\r\n" + c.connection_header + "\r\n";
    ASSERT_TRUE(connection.Send(request));
    std::string body;
    EXPECT_NE(connection.ReadAnswer(&body).find(" 200 "), std::string::npos);
    EXPECT_EQ(body, "Ready to print");
    if (!c.stays_open) {
      EXPECT_TRUE(connection.ClosedByPeer());
      continue;
    }
    // The same connection serves the next requests, also two sent at once.
    ASSERT_TRUE(connection.Send("GET /running " + c.version + "\r\nHost: 127.0.0.1\r\n" + c.connection_header +
                                "\r\nGET /default/running " + c.version + "\r\nHost: 127.0.0.1\r\n" +
                                c.connection_header + "\r\n"));
    EXPECT_NE(connection.ReadAnswer(&body).find(" 200 "), std::string::npos);
    EXPECT_EQ(body, "1");
    EXPECT_NE(connection.ReadAnswer(&body).find(" 200 "), std::string::npos);
    EXPECT_EQ(body, "Vexilo");
    // Within 200 ms nothing more arrives and no close happens, so the connection is still usable.
    EXPECT_FALSE(connection.ClosedByPeer(200ms));
  }
}

// A request held up in its handler (a print job waiting for lpr) doesn't keep other
// connections from being served.
TEST(Connections, SlowHandlerDoesntStallOthers) {
  TempDir shims("vxshim");
  const std::string gate = shims.path();
  // lpr that waits until the test lets it go.
  WriteFile(gate + "/lpr",
            "#!/bin/sh\n: > '" + gate + "/started'\nwhile [ ! -e '" + gate + "/release' ]; do sleep 0.05; done\n", 0755);
  auto options = Isolated();
  // The shim folder comes first in PATH so that the agent finds this lpr. "/usr/bin:/bin" is used
  // when the test has no PATH.
  options.env["PATH"] = gate + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  Agent agent(options);
  ASSERT_TRUE(agent.Running());

  // Written by the job thread and read by the main thread, hence atomic. print itself is read only
  // after join.
  std::atomic<bool> printed{false};
  HttpResult print;
  std::thread job([&] {
    print = HttpPostForm(agent.Url("/print"), "printer=gate&data=hello");
    printed = true;
  });
  // Waits up to 20 s for the shim to start; from then on the print request is known to be inside
  // its handler.
  const auto deadline = Clock::now() + 20s;
  while (!PathExists(gate + "/started") && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(PathExists(gate + "/started")) << agent.Stdout();

  const struct {
    std::string path;
    std::string body;
  } others[] = {{"/print/status", "Ready to print"}, {"/running", "1"}, {"/foo", "module not found: foo/index"}};
  for (const auto& other : others) {
    const auto answer = HttpRequest("GET", agent.Url(other.path), "", {}, 10);
    EXPECT_EQ(answer.status, 200) << other.path;
    EXPECT_EQ(answer.body, other.body);
  }
  // printed still being false shows that the other answers came while the print job was blocked.
  EXPECT_FALSE(printed) << "the print job ended before lpr was let go";

  // Lets lpr exit, so the job can finish; join comes before print is read.
  WriteFile(gate + "/release", "");
  job.join();
  EXPECT_EQ(print.status, 200);
  EXPECT_EQ(print.body, "Sent to printer: gate");
}

}  // namespace
}  // namespace vexilo::test
