/*
 * Turns one received Request into a response body. SetRequest must run before GetOutput: it
 * derives module, action and uri_noqs, and fills RequestValues from the form body and the query,
 * which GetOutput then reads. GetOutput serves embedded scripts and static files directly. For any
 * other path it title-cases module and action into a name such as "Settings_Update", looks it up
 * in ActionTable and applies the access checks. It then calls that member, sets no-cache headers
 * and wraps the text in the layout. HandleRequest runs these steps in that order and moves the
 * Response out.
 */
#include "bxrequest.h"

#include <strings.h>

#include <atomic>
#include <map>

#include "bxclientjs.h"
#include "bxapp.h"
#include "bxnet.h"
#include "bxresponse.h"
#include "bxtext.h"

namespace vexilo {

namespace {

using Action = std::string (Context::*)();

// Built once on first call. A path whose title-cased name is absent from this map never reaches
// the access checks or any action.
const std::map<std::string, Action>& ActionTable() {
  static const std::map<std::string, Action> table = {
      {"Default_Index", &Context::Default_Index},
      {"Default_Menu", &Context::Default_Menu},
      {"Default_Admin", &Context::Default_Admin},
      {"Default_Api", &Context::Default_Api},
      {"Default_Running", &Context::Default_Running},
      {"Running_Index", &Context::Running_Index},
      {"Print_Index", &Context::Print_Index},
      {"Print_List", &Context::Print_List},
      {"Print_Status", &Context::Print_Status},
      {"Api_Print", &Context::Api_Print},
      {"Api_Printers", &Context::Api_Printers},
      {"Settings_Detectremotehosts", &Context::Settings_Detectremotehosts},
      {"Settings_Index", &Context::Settings_Index},
      {"Settings_Update", &Context::Settings_Update},
      {"Settings_Printers", &Context::Settings_Printers},
      {"Credentials_Index", &Context::Credentials_Index},
      {"Credentials_Update", &Context::Credentials_Update},
      {"Lang_Index", &Context::Lang_Index},
      {"Lang_Update", &Context::Lang_Update},
      {"Status_Index", &Context::Status_Index},
      {"Status_Exit", &Context::Status_Exit},
      {"Log_Index", &Context::Log_Index},
      {"Quit_Index", &Context::Quit_Index},
      {"Update_Index", &Context::Update_Index},
  };
  return table;
}

// Reached from any machine: the print API and the two probes. Everything else is the
// administration of the desktop user.
bool IsPublicAction(const std::string& name) {
  // Checked by prefix, but only names already found in ActionTable reach this test.
  return name.rfind("Print_", 0) == 0 || name.rfind("Api_", 0) == 0 || name == "Running_Index" ||
         name == "Default_Running";
}

// These six actions must also pass IsCrossSite, even when the peer is local.
bool IsStateChanging(const std::string& name) {
  return name == "Settings_Update" || name == "Settings_Detectremotehosts" || name == "Credentials_Update" ||
         name == "Lang_Update" || name == "Quit_Index" || name == "Status_Exit";
}

bool IsLoopbackAddress(const std::string& a) { return a.rfind("127.", 0) == 0 || a == "::1"; }

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The host part of a Host header: brackets of an IPv6 literal removed, port dropped.
std::string HostOnly(const std::string& host) {
  // "[::1]:8201" gives "::1". A "[" with no "]" gives the header unchanged. "Example.COM:8201"
  // gives "example.com".
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    return close == std::string::npos ? host : host.substr(1, close - 1);
  }
  auto colon = host.find(':');
  return Lower(colon == std::string::npos ? host : host.substr(0, colon));
}

// Decides whether the Host header names this agent. It accepts localhost names, loopback, the
// connection's own address, the host name alone or with ".local", or any local IP. A page that
// reaches this agent under some other name is treated as cross-site by IsCrossSite.
bool HostNamesThisMachine(const std::string& host_header, const Request& req) {
  std::string host = HostOnly(host_header);
  if (host.empty()) return true;  // HTTP/1.0 clients send none
  if (host == "localhost" || host.ends_with(".localhost") || IsLoopbackAddress(host)) return true;
  if (host == req.local_address) return true;
  std::string name = Lower(GetHostname());
  if (!name.empty() && (host == name || host == name + ".local")) return true;
  return InArrayString(host, GetLocalIPs());
}

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Query unescaping: "+" is a blank, %XX a byte; false on a bad escape.
bool Unescape(const std::string& in, std::string& out) {
  // Example: "a%20b+c" gives "a b c". A trailing "%4" fails because i + 2 reaches the end. "%00"
  // yields a NUL byte in the output.
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size() || !IsHexDigit(in[i + 1]) || !IsHexDigit(in[i + 2])) return false;
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

bool IsFormContentType(const std::string& value) {
  // Parameters after ";" are ignored, so "Application/X-WWW-Form-Urlencoded; charset=UTF-8"
  // matches. Without a ";", find gives npos and the whole value is used.
  std::string type = Lower(TrimSpaces(value.substr(0, value.find(';'))));
  return type == "application/x-www-form-urlencoded";
}

}  // namespace

std::string Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

// Once a status is fixed, every later call is dropped. This is why the no-cache and Content-Type
// headers in GetOutput don't alter a redirect or a 403. Otherwise the first case-insensitive match
// is replaced, or the pair is appended.
void Response::SetHeader(const std::string& name, const std::string& value) {
  if (status_sent) return;
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string Response::GetHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

void Response::WriteHeader(int code) {
  if (status_sent) return;
  status = code;
  status_sent = true;
}

// Letters, digits and "_" form words; the first byte of a word is upper-cased and the rest
// lower-cased. "detectRemoteHosts" gives "Detectremotehosts", and "my-page" gives "My-Page". A
// non-ASCII space found by UnicodeSpaceAt is copied and starts a new word.
std::string TitleCase(const std::string& segment) {
  std::string out;
  out.reserve(segment.size());
  bool start = true;
  for (size_t i = 0; i < segment.size();) {
    unsigned char c = static_cast<unsigned char>(segment[i]);
    size_t space = c >= 0x80 ? UnicodeSpaceAt(segment, i) : 0;
    if (c < 0x80) {
      bool word = std::isalnum(c) || c == '_';
      char lower = static_cast<char>(std::tolower(c));
      out += start && word ? static_cast<char>(std::toupper(c)) : lower;
      start = !word;
      ++i;
    } else if (space) {
      out.append(segment, i, space);
      start = true;
      i += space;
    } else {
      out += static_cast<char>(c);  // other non-ASCII bytes pass unchanged
      start = false;
      ++i;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::map<std::string, size_t> index;
  size_t start = 0;
  // Uses "<=" so the text after the last "&" is still read. For empty text the single empty pair
  // is skipped and the result is empty.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string::npos) amp = text.size();
    std::string pair = text.substr(start, amp - start);
    start = amp + 1;
    // A pair containing ";" is dropped whole. A pair without "=" keeps its key with an empty
    // value.
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string::npos && !Unescape(pair.substr(eq + 1), value)) continue;
    auto it = index.find(key);
    // The first occurrence fixes the position. Later values are appended, so "a=1&a=2" gives a =
    // "12".
    if (it == index.end()) {
      index[key] = out.size();
      out.emplace_back(key, value);
    } else {
      out[it->second].second += value;
    }
  }
  return out;
}

void Context::SetRequest(::vexilo::Request request) {
  HttpRequest = std::move(request);
  const auto& req = HttpRequest;
  Values["user_agent"] = req.Header("User-Agent");
  Values["uri"] = req.target;
  Values["module"] = "";
  Values["action"] = "";

  // Leading and trailing slashes are stripped before the query is cut off.
  // "/print/list?skip_remote=1" gives noqs "print/list", module "print", action "list". "/" gives
  // the default module and action "index".
  std::string uri = req.target;
  size_t b = uri.find_first_not_of('/');
  uri = b == std::string::npos ? std::string() : uri.substr(b);
  while (!uri.empty() && uri.back() == '/') uri.pop_back();
  std::string noqs = uri.substr(0, uri.find('?'));
  Values["uri_noqs"] = noqs;

  auto segments = SplitString(noqs, "/");
  std::string module = segments.empty() ? "" : segments[0];
  std::string action = segments.size() > 1 ? segments[1] : "";
  Values["module"] = module.empty() ? Values["default_module"] : module;
  Values["action"] = action.empty() ? "index" : action;

  // Method tokens are case-sensitive: "post" is not POST.
  const std::string& method = req.method;
  // Form fields go into both RequestValues and Values, so a posted field can replace a
  // configuration value of the same name. Query fields follow and overwrite RequestValues only.
  if ((method == "POST" || method == "PUT" || method == "PATCH") && !req.body_too_large &&
      IsFormContentType(req.Header("Content-Type"))) {
    for (auto& [name, value] : ParseQuery(req.body)) {
      RequestValues[name] = value;
      Values[name] = value;
    }
  }
  auto q = req.target.find('?');
  if (q != std::string::npos) {
    for (auto& [name, value] : ParseQuery(req.target.substr(q + 1))) RequestValues[name] = value;
  }
}

void Context::AllowCrossOrigin() {
  ResponseWriter.SetHeader("Access-Control-Allow-Origin", "*");
  ResponseWriter.SetHeader("Access-Control-Allow-Methods", "OPTIONS, GET, POST");
  ResponseWriter.SetHeader("Access-Control-Allow-Headers",
                           "Content-Type, Depth, User-Agent, X-File-Size, X-Requested-With, If-Modified-Since, "
                           "X-File-Name, Cache-Control");
  // Chromium asks before a public page may reach a local address; answering costs nothing.
  if (Lower(HttpRequest.Header("Access-Control-Request-Private-Network")) == "true") {
    ResponseWriter.SetHeader("Access-Control-Allow-Private-Network", "true");
  }
}

// Lower-cased for actions, although SetRequest compares the method case-sensitively.
std::string Context::GetRequestMethod() const { return Lower(HttpRequest.method); }

bool Context::HasRequestValue(const std::string& name) const { return RequestValues.count(name) > 0; }

std::string Context::RequestValue(const std::string& name) const {
  auto it = RequestValues.find(name);
  return it == RequestValues.end() ? std::string() : it->second;
}

// A 303 makes the browser follow with a GET. Because WriteHeader fixes the status, the headers
// GetOutput adds afterwards are ignored.
std::string Context::Redirect(const std::string& target) {
  ResponseWriter.SetHeader("Location", "/" + target);
  ResponseWriter.SetHeader("Content-Type", "text/html; charset=utf-8");
  ResponseWriter.WriteHeader(303);
  return "";
}

std::string Context::GetOutput() {
  Values["css_tags"] = "";
  Values["js_tags"] = "";
  const std::string& module = Values["module"];
  const std::string& action = Values["action"];
  const std::string& noqs = Values["uri_noqs"];
  // "static/img/logo.png" gives last segment "logo.png", and its extension picks the MIME type.
  std::string last_segment = noqs.substr(noqs.rfind('/') == std::string::npos ? 0 : noqs.rfind('/') + 1);
  std::string ext = GetFileExtension(last_segment);

  if (module == "static" && action == "vexilo.js") {
    AllowCrossOrigin();
    ResponseWriter.SetHeader("Content-Type", ArrayValues["ext_mime"]->at("js"));
    return GetVexiloJsInclude(*this);
  }
  if (module == "static" && action == "vexilo_local.js") {
    AllowCrossOrigin();
    return GetVexiloLocalJsInclude();
  }
  const auto& mime = *ArrayValues["ext_mime"];
  // Static files whose extension is not in ext_mime fall through to the action lookup.
  if (module == "static" && mime.count(ext)) {
    ResponseWriter.SetHeader("Content-Type", mime.at(ext));
    return ReadStaticFile(noqs);
  }

  std::string name = TitleCase(module) + "_" + TitleCase(action);
  auto it = ActionTable().find(name);
  if (it == ActionTable().end()) return "module not found: " + module + "/" + action;

  // Non-public actions need a local peer. Unknown names were already answered above with "module
  // not found", before either check.
  if (!IsPublicAction(name) && !IsLocalPeer()) return Forbidden();
  if (IsStateChanging(name) && IsCrossSite()) return Forbidden();

  std::string text = (this->*(it->second))();
  ResponseWriter.SetHeader("Cache-Control", "no-store, no-cache, must-revalidate, post-check=0, pre-check=0");
  ResponseWriter.SetHeader("Expires", "-1");
  ResponseWriter.SetHeader("Pragma", "no-cache");
  ResponseWriter.SetHeader("Content-Type", "text/html; charset=utf-8");
  // Asynchronous requests and pages without a template get the action's text alone.
  if (HttpRequest.Header("X-Requested-With") == "XMLHttpRequest" || Values["template"].empty()) return text;
  return RenderLayout(std::move(text));
}

std::string Context::RenderLayout(std::string page) {
  std::string error;
  auto tpl = GetParsedTemplate("template/" + Values["template"] + ".html", error);
  if (!tpl) return error;
  TemplateData data;
  SetTemplateDefaultData(data);
  // The layout around the page (style sheet, scripts, icons as data) is about the same size
  // every time: room for it as large as last time, so the answer is built in one buffer.
  static std::atomic<size_t> layout_size{0};
  // layout_size is shared by all threads. Relaxed order suffices because it only sizes the
  // reserve. Example: a 2000-byte page rendered to 50000 bytes stores 48000, so the next request
  // reserves its page size plus 48000.
  size_t page_size = page.size();
  data["bx_output"] = TemplateValue::Raw(std::move(page));
  std::string out;
  out.reserve(page_size + layout_size.load(std::memory_order_relaxed));
  ExecuteTemplate(*tpl, data, out);
  if (out.size() > page_size) layout_size.store(out.size() - page_size, std::memory_order_relaxed);
  return out;
}

std::string Context::ReadStaticFile(const std::string& noqs) {
  // Only files inside the working directory's "static" folder, never through "..".
  for (const auto& seg : SplitString(noqs, "/"))
    if (seg == ".." || seg == ".") return "";
  char root_buf[PATH_MAX], file_buf[PATH_MAX];
  // Both paths are resolved against the working directory and must exist. Symbolic links are
  // followed, so a link inside "static" pointing elsewhere fails the prefix test. Checking against
  // root + "/" rejects "staticx/..." and the folder itself.
  if (!::realpath("static", root_buf) || !::realpath(noqs.c_str(), file_buf)) return "";
  std::string root = root_buf, file = file_buf;
  if (file.size() <= root.size() + 1 || file.compare(0, root.size() + 1, root + "/") != 0) return "";
  return FileGetContents(file);
}

bool Context::IsLocalPeer() const {
  const auto& peer = HttpRequest.peer_address;
  // An empty peer counts as local, and so does a client that connects through this machine's own
  // LAN address.
  return peer.empty() || IsLoopbackAddress(peer) || peer == HttpRequest.local_address;
}

bool Context::IsCrossSite() const {
  std::string site = Lower(HttpRequest.Header("Sec-Fetch-Site"));
  if (site == "cross-site" || site == "same-site") return true;
  std::string host = HttpRequest.Header("Host");
  std::string origin = HttpRequest.Header("Origin");
  if (!origin.empty() && origin != "http://" + host) return true;
  return !HostNamesThisMachine(host, HttpRequest);
}

std::string Context::Forbidden() {
  ResponseWriter.SetHeader("Content-Type", "text/plain; charset=utf-8");
  ResponseWriter.WriteHeader(403);
  return "403 Forbidden";
}

// Values and ArrayValues are set before SetRequest, because it reads default_module and may
// overwrite entries with form fields.
std::string HandleRequest(Request request, Response& response) {
  Context context;
  context.Values = GetValuesCopy();
  context.ArrayValues = GetArrayValuesCopy();
  context.SetRequest(std::move(request));
  std::string body = context.GetOutput();
  response = std::move(context.ResponseWriter);
  return body;
}

}  // namespace vexilo
