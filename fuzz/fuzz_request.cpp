// Raw HTTP bytes through Beast's request parser (the server's), the path cleaning, the
// request context (form and query decoding) and the dispatcher, as one connection would.
//
// The first input byte picks the peer address (loopback, another machine, none); the rest
// is the byte stream of the connection, up to four pipelined requests.
//
// Actions that end the process, run external programs or reach other machines are left
// out: the quit and exit pages, the print endpoints, the printer lists (lpstat and the
// remote agents named in the preferences), host detection, credentials, status, update.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <set>

#include "bxapp.h"
#include "bxrequest.h"
#include "bxserver.h"
#include "fuzz_common.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using namespace vexilo;

constexpr char kSecret[] = "vx-secret: outside the static folder\n";

const std::set<std::string> kLeftOut = {
    "Quit_Index",     "Status_Exit",     "Print_Index",   "Api_Print",
    "Print_List",     "Api_Printers",    "Settings_Printers", "Settings_Detectremotehosts",
    "Credentials_Update", "Status_Index", "Update_Index"};

// The static folder that route C reads, with a link that points out of it.
void MakeStaticFolder() {
  namespace fs = std::filesystem;
  const std::string root = fuzz::ScratchDir();
  fs::create_directories(root + "/static/css");
  fuzz::WriteText(root + "/static/css/page.css", "body { color: red }\n");
  fuzz::WriteText(root + "/static/logo.png", "\x89PNG\r\n");
  fuzz::WriteText(root + "/secret.txt", kSecret);
  fs::create_symlink("../secret.txt", root + "/static/out.css");
  fs::create_symlink("..", root + "/static/up");
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path as the router compares it: percent escapes decoded; false when malformed.
bool DecodePath(const std::string& in, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size() || Hex(in[i + 1]) < 0 || Hex(in[i + 2]) < 0) return false;
    out += static_cast<char>(Hex(in[i + 1]) * 16 + Hex(in[i + 2]));
    i += 2;
  }
  return true;
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

void Dispatch(Request request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  std::string decoded;
  if (path.empty() || path[0] != '/' || !DecodePath(path, decoded)) return;  // answered 400
  const std::string clean = CleanPathRedirect(decoded);
  if (!clean.empty()) {
    FUZZ_CHECK(CleanPathRedirect(clean).empty());
    return;  // answered 301
  }

  Context context;
  context.Values = GetValuesCopy();
  context.ArrayValues = GetArrayValuesCopy();
  context.SetRequest(std::move(request));
  const std::string name = TitleCase(context.Values["module"]) + "_" + TitleCase(context.Values["action"]);
  if (kLeftOut.count(name)) return;

  const std::string body = context.GetOutput();
  const Response& response = context.ResponseWriter;
  FUZZ_CHECK(response.status_sent || response.status == 200);
  for (const auto& [header, value] : response.headers) {
    FUZZ_CHECK(!header.empty() && !HasLineBreak(header) && !HasLineBreak(value));
  }
  FUZZ_CHECK(body != kSecret);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  fuzz::StartAgentState((*argv)[0]);
  MakeStaticFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kPeers[] = {"127.0.0.1", "192.0.2.7", ""};
  const std::string peer = kPeers[data[0] % 3];
  asio::const_buffer rest(data + 1, size - 1);

  for (int n = 0; n < 4 && rest.size() > 0; ++n) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(32 * 1024);
    parser.body_limit(kMaxFormBody);
    parser.eager(true);
    beast::error_code ec;
    while (rest.size() > 0 && !parser.is_done()) {
      const size_t used = parser.put(rest, ec);
      rest += used;
      if (ec == http::error::need_more) ec = {};
      if (ec || used == 0) break;
    }
    if (!ec && !parser.is_done()) parser.put_eof(ec);  // the client closed
    if (ec || !parser.is_done()) return 0;             // answered 400, or still waiting

    auto& req = parser.get();
    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(req.body());
    request.peer_address = peer;
    request.local_address = peer.empty() ? "" : "127.0.0.1";
    const bool keep_alive = req.keep_alive();
    Dispatch(std::move(request));
    if (!keep_alive) break;
  }
  return 0;
}
