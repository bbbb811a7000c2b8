// The administration pages over real HTTP: their data, forms and redirects, the stored
// preferences, the language hand-off, the status and log pages, the exit actions, and the
// protections of the desktop user's pages against other machines and other web sites.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "netns.h"

namespace vexilo::test {
namespace {

using namespace std::chrono_literals;

// Plain substring test. An empty part always matches, so a case whose expected text is "" checks
// nothing here.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Joins name=value pairs with "&", each side passed through UrlEncode. An empty list gives an
// empty body, which the update tests send as "no fields at all". For example
// {{"name","x"},{"remote_servers",""}} gives "name=x&remote_servers=".
std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  // The separator is chosen by whether anything has been written yet. After the first pair the
  // body holds at least "=", so every later pair gets its "&".
  for (const auto& [name, value] : fields) body += (body.empty() ? "" : "&") + UrlEncode(name) + "=" + UrlEncode(value);
  return body;
}

// Builds the escaped text the tests expect pages to contain. The quote characters map to the
// numeric entities &#39; and &#34;, so an expectation only matches a page that escapes in exactly
// this spelling. Example: "a<'b'>" becomes "a&lt;&#39;b&#39;&gt;".
std::string HtmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

nlohmann::json Preferences(const Agent& agent) {
  // Parsing without a callback and with exceptions turned off means text that is not valid JSON
  // yields a discarded value instead of throwing. Callers then test is_object().
  return nlohmann::json::parse(ReadFile(agent.user_dir() + "/preferences.txt"), nullptr, false);
}

// Reads one stored preference. It returns "<unset>" when the file is not a JSON object, lacks the
// key, or holds a non-string there. This lets tests tell an absent key from one that was stored as
// "".
std::string Preference(const Agent& agent, const std::string& key) {
  const auto prefs = Preferences(agent);
  return prefs.is_object() && prefs.contains(key) && prefs[key].is_string() ? prefs[key].get<std::string>() : "<unset>";
}

// The labels of the menu entries marked active.
std::vector<std::string> ActiveMenuEntries(const std::string& page) {
  // The end tag is searched from the menu's start. When start is npos that search also gives npos,
  // so the single check covers both misses.
  const auto start = page.find("<ul class=\"menu\">");
  const auto end = page.find("</ul>", start);
  // The sentinel is not a label any page uses, so a missing menu fails the EXPECT_EQ comparisons
  // visibly instead of passing as "no active entry".
  if (start == std::string::npos || end == std::string::npos) return {"<no menu>"};
  const std::string menu = page.substr(start, end - start);
  // Group 1 is the optional class="active" placed directly after href, and group 2 is the link
  // text. An entry whose class attribute came in another position would not count as active.
  static const std::regex entry(R"(<a href="[^"]*"( class="active")?[^>]*>([^<]*)</a>)");
  std::vector<std::string> active;
  for (std::sregex_iterator it(menu.begin(), menu.end(), entry), last; it != last; ++it) {
    if ((*it)[1].matched) active.push_back((*it)[2]);
  }
  return active;
}

// What the content area of the layout holds, without the surrounding blanks.
std::string ContentArea(const std::string& page) {
  // [\s\S] is used because "." does not cross newlines in ECMAScript regex. The lazy group stops
  // at the first clear div that is followed by the two closing divs and the bottom spacer. The \s*
  // on each side trims whitespace, so a page with nothing in the area gives "" rather than blanks.
  static const std::regex area(
      R"(<div class="container_pad">\s*([\s\S]*?)\s*<div class="clear"></div>)"
      R"(\s*</div>\s*</div>\s*<div class="bottom_spacer")");
  std::smatch match;
  return std::regex_search(page, match, area) ? match[1].str() : "<no content area>";
}

// The value cell of a status page row, found by its label.
std::string StatusRow(const std::string& page, const std::string& label) {
  // The label becomes part of the pattern as is; the labels passed here are plain words and
  // spaces. The lazy [^\n]*? keeps the match on one line and ends it at the first "</td></tr>"
  // after the label.
  const std::regex row("<tr><td[^>]*>" + label + R"(</td><td>([^\n]*?)</td></tr>)");
  std::smatch match;
  return std::regex_search(page, match, row) ? match[1].str() : "<no row " + label + ">";
}

// A full page is recognised by the doctype plus the menu container id; the fragments served to
// script requests carry neither.
bool IsLayout(const std::string& body) {
  return Contains(body, "<!DOCTYPE html>") && Contains(body, "id=\"container_menu\"");
}

std::string HostName() {
  // The buffer is zeroed and one byte less than its size is handed to gethostname, so the result
  // stays NUL-terminated even if the name is truncated.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// IPv4 addresses of this machine's own interfaces (not loopback, not the test networks that
// other tests add and remove while this one runs).
std::vector<std::string> StableLocalIPs() {
  std::vector<std::string> ips;
  ifaddrs* list = nullptr;
  // If the interface list cannot be read, the list comes back empty and the home-page loop over
  // addresses checks nothing.
  if (getifaddrs(&list) != 0) return ips;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Entries without an address, non-IPv4 entries and loopback interfaces are skipped.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    // rfind with position 0 is a prefix test. This drops every "vx…" interface, which includes the
    // "vxpg…" veth ends that OtherMachine creates.
    if (std::string(i->ifa_name).rfind("vx", 0) == 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    // The address is taken from the sockaddr_in that the AF_INET check above guarantees.
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    ips.push_back(text);
  }
  freeifaddrs(list);
  return ips;
}

// The text holds JSON object members without surrounding braces, for example "\"lang\":\"pt_BR\"",
// as every call in this file writes them.
Agent::Options WithPreferences(const std::string& members) {
  Agent::Options options;
  options.preferences_json = members;
  return options;
}

// Sending this header makes the agent answer with the page fragment alone, as
// ScriptRequestsGetTheFragmentWithoutLayout checks.
const std::vector<std::string> kXhr = {"X-Requested-With: XMLHttpRequest"};

// ---------------------------------------------------------------------------------------
// Home, integration, administration and menu pages

TEST(Pages, HomePageShowsSoftwareAndDeviceInfo) {
  Agent agent;
  // The full page is requested, not the fragment, so both the layout and the panels are present.
  const auto page = HttpGet(agent.Url("/default"));
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(IsLayout(page.body));
  EXPECT_TRUE(Contains(page.body, "All set! You can now print from compatible websites")) << page.body;
  for (const auto& [label, value] :
       std::vector<std::pair<std::string, std::string>>{{"Build", "261122_195050"},
                                                        {"Version", "2"},
                                                        {"Port", std::to_string(agent.port())},
                                                        {"Hostname", HostName()}}) {
    // Each software-info row is a plain label cell followed by a right-aligned value cell. The
    // port and hostname come from this run, so the rows prove live values are filled in.
    EXPECT_TRUE(Contains(page.body, "<td>" + label + "</td><td style=\"text-align: right;\">" + value + "</td>"))
        << label << " " << value;
  }
  // Every stable IPv4 address must be listed, each followed by a line break, while the loopback
  // address must not appear.
  for (const auto& ip : StableLocalIPs()) EXPECT_TRUE(Contains(page.body, ip + "<br>")) << ip;
  EXPECT_FALSE(Contains(page.body, "127.0.0.1<br>"));
}

TEST(Pages, MenuMarksTheEntryOfThePage) {
  struct Case {
    std::string path;
    std::vector<std::string> active;
  };
  // Each path is paired with the exact list of labels marked active. An empty list means no menu
  // entry may be highlighted, not that the menu is missing.
  const std::vector<Case> cases = {
      {"/", {}},  // the default module is spelled "Default" here, so nothing matches
      {"/default", {"Home"}},
      {"/default/index", {"Home"}},
      {"/default/api", {"API"}},
      {"/default/admin", {"Admin"}},
      {"/default/menu", {}},
      {"/settings", {"Settings"}},
      {"/settings/index", {"Settings"}},
      {"/lang", {"Language"}},
      {"/credentials", {}},
      {"/status", {}},
  };
  // One agent serves every case, since reading a page changes no state.
  Agent agent;
  for (const auto& c : cases) {
    const auto page = HttpGet(agent.Url(c.path));
    ASSERT_EQ(page.status, 200) << c.path;
    EXPECT_EQ(ActiveMenuEntries(page.body), c.active) << c.path;
  }
}

TEST(Pages, MenuPageIsTheLayoutWithEmptyContent) {
  Agent agent;
  const auto page = HttpGet(agent.Url("/default/menu"));
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(IsLayout(page.body));
  // An empty string here means the trimmed content area is blank; "<no content area>" would mean
  // the layout markers were not found.
  EXPECT_EQ(ContentArea(page.body), "");
  // The same layout holds the home page's panels.
  EXPECT_TRUE(Contains(ContentArea(HttpGet(agent.Url("/default")).body), "Software info"));
}

TEST(Pages, ScriptRequestsGetTheFragmentWithoutLayout) {
  Agent agent;
  for (const std::string path : {"/default", "/default/api", "/settings", "/lang", "/credentials", "/status"}) {
    const auto full = HttpGet(agent.Url(path));
    // The same path is fetched twice, once as a browser page and once with the script header, so
    // the two bodies can be compared.
    const auto fragment = HttpGet(agent.Url(path), kXhr);
    ASSERT_EQ(fragment.status, 200) << path;
    EXPECT_TRUE(IsLayout(full.body)) << path;
    EXPECT_FALSE(Contains(fragment.body, "<html")) << path;
    EXPECT_FALSE(Contains(fragment.body, "container_menu")) << path;
    // The first 60 characters of the fragment must appear inside the full page, which shows the
    // layout embeds the same content. A shorter fragment is compared whole, because substr clamps.
    EXPECT_TRUE(Contains(full.body, fragment.body.substr(0, 60))) << path;
    EXPECT_EQ(fragment.Header("Content-Type"), "text/html; charset=utf-8") << path;
    // Fragments must not be cached, so every no-cache header is checked for every path.
    EXPECT_EQ(fragment.Header("Cache-Control"), "no-store, no-cache, must-revalidate, post-check=0, pre-check=0");
    EXPECT_EQ(fragment.Header("Pragma"), "no-cache");
    EXPECT_EQ(fragment.Header("Expires"), "-1");
  }
}

TEST(Pages, IntegrationPageShowsTheCodeAndRunsIt) {
  Agent agent;
  const auto page = HttpGet(agent.Url("/default/api"), kXhr);
  ASSERT_EQ(page.status, 200);
  const std::string port = std::to_string(agent.port());
  // The script tag embeds this run's port, so the page must build it from the agent's own port.
  const std::string tag = "<script src=\"http://localhost:" + port + "/static/vexilo.js\"></script>";
  // Shown as text in the code box, and live in the preview.
  EXPECT_TRUE(Contains(
      page.body,
      "<pre>" + HtmlEscaped(
                    "<textarea id=\"vexilo_data\" style=\"height: 4rem; width: 100%\">printing commands</textarea>")));
  EXPECT_TRUE(Contains(page.body, HtmlEscaped(tag) + "</pre>"));
  // The same snippet must also appear unescaped, followed by the placeholder and not-installed
  // divs, where it works as a live preview.
  EXPECT_TRUE(Contains(page.body,
                       "<textarea id=\"vexilo_data\" style=\"height: 4rem; width: 100%\">printing commands</textarea>\n"
                       "<div id=\"vexilo_placeholder\"></div>\n<div id=\"vexilo_not_installed\">"));
  EXPECT_TRUE(Contains(page.body, tag + "\n"));
  EXPECT_TRUE(Contains(page.body, "https://vexilo.example/download"));
  // The local-network loader: shown only, never live.
  EXPECT_TRUE(Contains(page.body, HtmlEscaped("// also configure it as a static ip on your computer or router")));
  // The local-network loader is checked only in escaped form; the check two lines below makes sure
  // its raw script never appears.
  EXPECT_TRUE(Contains(page.body, HtmlEscaped(":" + port + "/static/vexilo.js?t=\" + Date.now()")));
  EXPECT_TRUE(Contains(page.body, HtmlEscaped("\"Vexilo was not found on the local network\"")));
  EXPECT_TRUE(Contains(page.body, "&lt;script&gt;\nvar vexilo_hosts = ["));
  EXPECT_FALSE(Contains(page.body, "<script>\nvar vexilo_hosts"));
  for (const std::string label :
       {"Code to include on your web app", "Live preview",
        "Alternative: Local network printing (e.g. allow printing from mobile devices on your LAN)"}) {
    EXPECT_TRUE(Contains(page.body, label)) << label;
  }
}

TEST(Pages, AdministrationPageLinksToQuit) {
  Agent agent;
  const auto page = HttpGet(agent.Url("/default/admin"), kXhr);
  EXPECT_TRUE(Contains(page.body, "Administrative functions"));
  EXPECT_TRUE(Contains(page.body, "<a href=\"/quit\" class=\"link_danger\">Stop software execution</a>")) << page.body;
}

TEST(Pages, PortugueseTexts) {
  // Stored "pt_BR" switches every page's texts, including the download link, which gains a
  // language path.
  Agent agent(WithPreferences(R"("lang":"pt_BR")"));
  struct Case {
    std::string path;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"/default",
       {"Bem-vindo", "Informações do software", "Porta", ">Início</a>", ">Configurações</a>", ">Idioma</a>"}},
      {"/default/api",
       {"Código para ser incluído na sua aplicação web", "comandos de impressão</textarea>", "Faça download e instale",
        "https://vexilo.example/br/download"}},
      {"/default/admin", {"Funções administrativas", "Parar execução do software"}},
      {"/settings",
       {"Impressora padrão (opcional):", "Servidores Vexilo remotos:", "Detectar hosts automaticamente", ">Salvar<"}},
      {"/settings/printers", {"Nenhuma impressora encontrada"}},
      {"/credentials", {"Credenciais", "Host/IP da impressora:", ">Configurar<"}},
      {"/lang?success=1", {"Choose your language", "Idioma atualizado com sucesso!"}},
  };
  for (const auto& c : cases) {
    const auto page = HttpGet(agent.Url(c.path));
    for (const auto& text : c.texts) EXPECT_TRUE(Contains(page.body, text)) << c.path << ": " << text;
  }
}

// ---------------------------------------------------------------------------------------
// Settings

TEST(PagesSettings, PageShowsStoredValuesAndLoadsThePrinters) {
  // The JSON "\n" inside the raw string is a JSON escape, so the stored list holds a real newline,
  // and the text area must show it as one.
  Agent agent(WithPreferences(R"("default_printer":"Label","remote_servers":"pc-a\npc-b")"));
  const auto page = HttpGet(agent.Url("/settings"));
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(Contains(page.body,
                       "name=\"name\" id=\"printer_name\" class=\"input_0\" style=\"width: 20rem;\" value=\"Label\""));
  EXPECT_TRUE(Contains(page.body, ">pc-a\npc-b</textarea>"));
  EXPECT_TRUE(Contains(page.body, "<form method=\"post\" action=\"/settings/update\">"));
  EXPECT_TRUE(Contains(page.body, "<a href=\"/settings/detectremotehosts\">Detect hosts automatically</a>"));
  EXPECT_TRUE(Contains(page.body, "<div id=\"load_printers\"></div>"));
  EXPECT_TRUE(Contains(page.body, "$(\"#load_printers\").load(\"/settings/printers\", \"\");"));
  // The notice script must only appear when the page is asked for with success=1.
  EXPECT_FALSE(Contains(page.body, "forceNotice(\"")) << "a notice without ?success=1";
}

TEST(PagesSettings, UpdateStoresAndRedirects) {
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string default_printer;
    std::string remote_servers;
  };
  // Each case gives the method, the fields sent, and the two stored values expected afterwards.
  // The third case shows the server list is trimmed only at its ends: leading blank lines,
  // trailing spaces and trailing newlines go, while the inner empty line stays. The printer name
  // is stored untrimmed. Fields that are not sent are stored as "" rather than left unset.
  const std::vector<Case> cases = {
      {"post", "POST", {{"name", "Office"}, {"remote_servers", "pc-a\npc-b"}}, "Office", "pc-a\npc-b"},
      {"get with the same fields", "GET", {{"name", "Label"}, {"remote_servers", "pc-c"}}, "Label", "pc-c"},
      {"blank lines around the list go",
       "POST",
       {{"name", "x"}, {"remote_servers", "\n \npc-a\n\npc-b \n\n"}},
       "x",
       "pc-a\n\npc-b"},
      {"the printer name is kept as sent", "POST", {{"name", " Office "}, {"remote_servers", ""}}, " Office ", ""},
      {"missing fields store empty texts", "POST", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh agent with "before" in both preferences makes every expectation prove an overwrite,
    // including the ones that expect empty values.
    Agent agent(WithPreferences(R"("default_printer":"before","remote_servers":"before")"));
    // A GET carries the same form in its query string and must behave like the POST.
    const auto answer = c.method == "GET" ? HttpGet(agent.Url("/settings/update?" + Form(c.fields)))
                                          : HttpPostForm(agent.Url("/settings/update"), Form(c.fields));
    EXPECT_EQ(answer.status, 303);
    EXPECT_EQ(answer.Header("Location"), "/settings?success=1");
    EXPECT_EQ(Preference(agent, "default_printer"), c.default_printer);
    EXPECT_EQ(Preference(agent, "remote_servers"), c.remote_servers);

    const auto page = HttpGet(agent.Url("/settings?success=1"));
    // The stored name must come back in the value attribute in escaped form.
    EXPECT_TRUE(Contains(page.body, "value=\"" + HtmlEscaped(c.default_printer) + "\""));
    EXPECT_TRUE(Contains(page.body, "forceNotice(\"Settings updated successfully!\")"));
  }
}

TEST(PagesSettings, UpdateEmptiesThePrinterCache) {
  PrivateCups cups;
  ASSERT_TRUE(cups.ok());
  // A private CUPS instance holds one raw queue. The agent's environment points at it, so listings
  // reflect only what this test adds.
  cups.AddRawQueue("Label");
  Agent::Options options;
  options.env = cups.Env();
  Agent agent(options);
  // The first listing both returns the queue and writes it to printers.json, which the next
  // assertion confirms.
  ASSERT_TRUE(Contains(HttpGet(agent.Url("/print/list")).body, "\"Label\""));
  ASSERT_TRUE(Contains(ReadFile(agent.user_dir() + "/printers.json"), "Label"));
  // This queue is added after the cache was filled; only a fresh query can report it.
  cups.AddRawQueue("Office");

  ASSERT_EQ(HttpPostForm(agent.Url("/settings/update"), Form({{"name", ""}, {"remote_servers", ""}})).status, 303);
  // After the settings update, the cache file no longer holds the earlier list.
  EXPECT_FALSE(Contains(ReadFile(agent.user_dir() + "/printers.json"), "Label"));
  // The next listing asks CUPS afresh and finds the queue added since.
  EXPECT_TRUE(Contains(HttpGet(agent.Url("/print/list")).body, "\"Office\""));
}

TEST(PagesSettings, PrinterFragmentListsThePrinters) {
  PrivateCups cups;
  ASSERT_TRUE(cups.ok());
  cups.AddRawQueue("Label");
  cups.AddRawQueue("Office");
  Agent::Options options;
  options.env = cups.Env();
  Agent agent(options);

  const auto fragment = HttpGet(agent.Url("/settings/printers"), kXhr);
  ASSERT_EQ(fragment.status, 200);
  // rfind with position 0 is a prefix test. The fragment must open with a comment giving the
  // printer count, here 2.
  EXPECT_EQ(fragment.body.rfind("<!-- printers: 2 -->", 0), 0u) << fragment.body;
  EXPECT_FALSE(IsLayout(fragment.body));
  EXPECT_TRUE(Contains(fragment.body, "<th style=\"text-align: left;\">Printer</th>"));
  for (const std::string name : {"Label", "Office"}) {
    EXPECT_TRUE(Contains(fragment.body, "<b>" + name + "</b>")) << name;
    EXPECT_TRUE(Contains(fragment.body, "data-name=\"" + name + "\"")) << name;
  }
  EXPECT_FALSE(Contains(fragment.body, "No printers found"));
}

TEST(PagesSettings, PrinterFragmentWithoutPrinters) {
  PrivateCups cups;
  ASSERT_TRUE(cups.ok());
  Agent::Options options;
  options.env = cups.Env();
  Agent agent(options);
  const auto fragment = HttpGet(agent.Url("/settings/printers"), kXhr);
  // With an empty CUPS the count comment reads 0, the "no printers" text is shown, and no table is
  // built.
  EXPECT_EQ(fragment.body.rfind("<!-- printers: 0 -->", 0), 0u) << fragment.body;
  EXPECT_TRUE(Contains(fragment.body, "No printers found"));
  EXPECT_FALSE(Contains(fragment.body, "<table"));
}

// ---------------------------------------------------------------------------------------
// Credentials. The configured interpreter, "C:\Windows\system32\cmd.exe", names no file on
// this system; the runner looks such a name up on PATH, where a stand-in of that exact name
// records its arguments.

class CommandRecorder {
 public:
  // The script's file name is the interpreter path spelled literally, with its colon and
  // backslashes, which a Linux file name may contain. The script appends each argument on its own
  // line to calls.txt and then a "---" line, so each run leaves one block.
  CommandRecorder() : dir_("vxcmd") {
    WriteFile(dir_.path() + "/C:\\Windows\\system32\\cmd.exe",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" + log() + "\"\necho --- >> \"" +
                  log() + "\"\n",
              0755);
  }
  // The recorder's directory comes first on PATH, followed by the usual system directories, so the
  // name is found there.
  std::string path_env() const { return dir_.path() + ":/usr/local/bin:/usr/bin:/bin"; }
  std::string log() const { return dir_.path() + "/calls.txt"; }
  std::string Calls() const { return ReadFile(log()); }

 private:
  TempDir dir_;
};

TEST(PagesCredentials, PageShowsTheStoredHostAndShare) {
  Agent agent(WithPreferences(R"("printer_host":"srv","printer_name":"lab")"));
  const auto page = HttpGet(agent.Url("/credentials"));
  EXPECT_TRUE(Contains(page.body, "<form method=\"post\" action=\"/credentials/update\">"));
  EXPECT_TRUE(
      Contains(page.body, "name=\"host\" id=\"printer_host\" class=\"input_0\" style=\"width: 20rem;\" value=\"srv\""));
  EXPECT_TRUE(
      Contains(page.body, "name=\"name\" id=\"printer_name\" class=\"input_0\" style=\"width: 20rem;\" value=\"lab\""));
  EXPECT_FALSE(Contains(page.body, "forceNotice(\""));
  EXPECT_TRUE(Contains(HttpGet(agent.Url("/credentials?success=1")).body,
                       "forceNotice(\"Credentials updated successfully!\")"));
}

TEST(PagesCredentials, UpdateRunsTheMappingOnlyForPlainNames) {
  struct Case {
    std::string host;
    std::string name;
    bool runs;
  };
  // Names built from letters, digits, dots, dashes, underscores and "$" run the mapping. Any case
  // containing "&", "|", a space, a quote, a backslash, "^", "%" or a newline must not start the
  // program at all.
  const std::vector<Case> cases = {
      {"srv", "lab", true},
      {"srv-2.office_net", "Lab$", true},
      {"192.168.0.7", "HP.LaserJet", true},
      {"srv&calc", "lab", false},
      {"srv", "lab|calc", false},
      {"srv lab", "x", false},
      {"srv", "lab\" /user:x", false},
      {"..\\..\\x", "lab", false},
      {"srv", "lab^&calc", false},
      {"srv", "%PATH%", false},
      {"srv", "lab\ncalc", false},
  };
  // The recorder and the agent are shared by every case, so each case compares only the log text
  // added since it started.
  CommandRecorder recorder;
  Agent::Options options;
  options.env = {{"PATH", recorder.path_env()}};
  Agent agent(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.name);
    const std::string before = recorder.Calls();
    const auto answer = HttpPostForm(agent.Url("/credentials/update"), Form({{"host", c.host}, {"name", c.name}}));
    // The redirect is the same whether or not the mapping ran.
    EXPECT_EQ(answer.status, 303);
    EXPECT_EQ(answer.Header("Location"), "/credentials?success=1");
    const std::string call = recorder.Calls().substr(before.size());
    if (c.runs) {
      // The recorded arguments, one per line: "/c start cmd /c net use LPT2: \\host\share
      // /savecred", followed by the block separator.
      EXPECT_EQ(call, "/c\nstart\ncmd\n/c\nnet\nuse\nLPT2:\n\\\\" + c.host + "\\" + c.name + "\n/savecred\n---\n");
    } else {
      EXPECT_EQ(call, "");
    }
  }
  // Refused names must not stop the agent.
  EXPECT_TRUE(agent.Running());
}

TEST(PagesCredentials, UpdateWithoutTheInterpreterStillRedirects) {
  // With the default environment no program of the interpreter's name is on PATH. The update must
  // still redirect and leave the agent running.
  Agent agent;
  const auto answer = HttpGet(agent.Url("/credentials/update?host=srv&name=lab"));
  EXPECT_EQ(answer.status, 303);
  EXPECT_EQ(answer.Header("Location"), "/credentials?success=1");
  EXPECT_TRUE(agent.Running());
}

TEST(PagesCredentials, AFieldNamedCmdPathDoesNotChooseTheProgram) {
  CommandRecorder recorder;
  TempDir other("vxcmd");
  // touch-me would create the file "ran" if it were ever executed.
  WriteFile(other.path() + "/touch-me", "#!/bin/sh\ntouch \"" + other.path() + "/ran\"\n", 0755);
  Agent::Options options;
  options.env = {{"PATH", recorder.path_env()}};
  Agent agent(options);
  const auto answer = HttpPostForm(agent.Url("/credentials/update"),
                                   Form({{"host", "srv"}, {"name", "lab"}, {"cmd_path", other.path() + "/touch-me"}}));
  EXPECT_EQ(answer.status, 303);
  // The request's cmd_path field is ignored. The file is not created, and the recorder found on
  // PATH is still the program that runs with the share path.
  EXPECT_FALSE(PathExists(other.path() + "/ran"));
  EXPECT_TRUE(Contains(recorder.Calls(), "\\\\srv\\lab\n"));
}

// ---------------------------------------------------------------------------------------
// Language

TEST(PagesLanguage, PageSelectsTheCurrentLanguage) {
  struct Case {
    std::string prefs;
    std::string selected;
  };
  for (const auto& c :
       std::vector<Case>{{"", "en_US"}, {R"("lang":"pt_BR")", "pt_BR"}, {R"("lang":"en_US")", "en_US"}}) {
    Agent agent(WithPreferences(c.prefs));
    const auto page = HttpGet(agent.Url("/lang"));
    EXPECT_TRUE(Contains(page.body, "<form method=\"post\" action=\"/lang/update\">"));
    EXPECT_TRUE(Contains(page.body, "<select name=\"lang\""));
    EXPECT_TRUE(Contains(page.body, "<option value=\"" + c.selected + "\" selected>")) << c.prefs;
    // regex_search only reports whether some option is selected; it does not count matches.
    EXPECT_EQ(std::regex_search(page.body, std::regex("<option value=\"[a-zA-Z_]*\" selected>")) ? 1 : 0, 1);
    EXPECT_TRUE(Contains(page.body, ">Português (Brasil)</option>"));
    EXPECT_TRUE(Contains(page.body, ">English (United States)</option>"));
  }
}

TEST(PagesLanguage, UpdateStoresTheLanguageAndRedirects) {
  struct Case {
    std::string name;
    std::string prefs;
    std::string form;
    std::string location;
    std::string stored;
    std::string home_text;  // a text of the home page afterwards
  };
  // Each case gives the stored preferences before, the form sent, the expected redirect, the
  // stored language and a home-page text afterwards. A first choice, made with nothing stored,
  // redirects to the home page; later choices go back to the language page with the notice. An
  // empty form stores "", and the home page then shows the untranslated text key.
  const std::vector<Case> cases = {
      {"first choice lands on the home page", "", "lang=pt_BR", "/default", "pt_BR", "Bem-vindo"},
      {"later choice shows the notice", R"("lang":"pt_BR")", "lang=en_US", "/lang?success=1", "en_US", "Welcome"},
      {"same language again", R"("lang":"en_US")", "lang=en_US", "/lang?success=1", "en_US", "Welcome"},
      {"without the field texts stay untranslated", R"("lang":"pt_BR")", "", "/lang?success=1", "", "welcome_all_set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(WithPreferences(c.prefs));
    const auto answer = HttpPostForm(agent.Url("/lang/update"), c.form);
    EXPECT_EQ(answer.status, 303);
    EXPECT_EQ(answer.Header("Location"), c.location);
    EXPECT_EQ(Preference(agent, "lang"), c.stored);
    EXPECT_TRUE(Contains(HttpGet(agent.Url("/default")).body, c.home_text));
  }
}

TEST(PagesLanguage, NoticeComesInTheNewLanguage) {
  Agent agent(WithPreferences(R"("lang":"en_US")"));
  // A GET with the field in the query also changes the language.
  ASSERT_EQ(HttpGet(agent.Url("/lang/update?lang=pt_BR")).Header("Location"), "/lang?success=1");
  const auto page = HttpGet(agent.Url("/lang?success=1"));
  // The notice is rendered after the change, so it comes in the newly chosen language.
  EXPECT_TRUE(Contains(page.body, "forceNotice(\"Idioma atualizado com sucesso!\")"));
  EXPECT_TRUE(Contains(page.body, "<option value=\"pt_BR\" selected>"));
}

TEST(PagesLanguage, HandOffFileFromTheInstallation) {
  struct Case {
    std::string content;
    std::string path;  // the page viewed
    std::string lang;  // the stored preference afterwards
    bool deleted;
    std::string home_text;
  };
  // Each case gives the contents of the "lang" file placed in the program directory, the page
  // viewed, the stored language afterwards, whether the file is removed, and a home-page text.
  // Content is trimmed before use, so " pt_BR \n" is accepted. Content that names no known
  // language, or is only whitespace, is removed without storing anything. Only "/" and "/default"
  // consume the file. The "/settings" case has an empty text, which always matches.
  const std::vector<Case> cases = {
      {" pt_BR \n", "/default", "pt_BR", true, "Bem-vindo"},
      {"pt_BR", "/", "pt_BR", true, "Bem-vindo"},
      {"default_lang", "/default", "<unset>", true, "Welcome"},
      {" \n\t", "/default", "<unset>", true, "Welcome"},
      {"pt_BR", "/settings", "<unset>", false, ""},  // only the home page takes it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.content + "\" " + c.path);
    // Each case needs a fresh agent, because consuming the file changes the stored preference.
    Agent agent;
    const std::string hand_off = agent.program_dir() + "/lang";
    WriteFile(hand_off, c.content);
    const auto page = HttpGet(agent.Url(c.path));
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(Contains(page.body, c.home_text));
    EXPECT_EQ(PathExists(hand_off), !c.deleted);
    EXPECT_EQ(Preference(agent, "lang"), c.lang);
  }
}

// ---------------------------------------------------------------------------------------
// Status, log, quit

TEST(PagesStatus, PageShowsFoldersAndWhichExist) {
  Agent agent(WithPreferences(R"("last_printer":"Label")"));
  // The page is read before any of the user's folders are created, so only the existing user
  // settings folder carries the "(ok)" mark.
  const auto before = HttpGet(agent.Url("/status")).body;
  const std::string home = agent.home();
  struct Row {
    std::string label;
    std::string value;
  };
  const std::vector<Row> rows = {
      {"OS", "Linux"},
      {"Desktop dir", home + "/Desktop"},
      {"Apps menu dir", home + "/.local/share/applications"},
      {"Startup dir", home + "/.config/autostart"},
      {"User settings dir", agent.user_dir() + " <span class=\"dir_ok\" style=\"color: green;\">(ok)</span>"},
      {"Installation dir", home + "/.local/share/VexiloBrivaxo"},
      {"Current dir", agent.program_dir()},
      {"Working dir", agent.work_dir()},
      {"Last printer", "Label"},
  };
  for (const auto& row : rows) EXPECT_EQ(StatusRow(before, row.label), row.value);
  // The running time must read as digits and colons followed by a parenthesised count of seconds,
  // for example "0:00:03 (3s)".
  EXPECT_TRUE(std::regex_search(StatusRow(before, "Running time"), std::regex(R"(^[0-9:]+ \([0-9]+s\)$)")))
      << StatusRow(before, "Running time");

  // Creating two of the folders and reloading shows that the mark follows the folder's existence
  // on each request. The two folders left uncreated stay unmarked.
  MakeDirs(home + "/Desktop");
  MakeDirs(home + "/.config/autostart");
  const auto after = HttpGet(agent.Url("/status")).body;
  const std::string ok = " <span class=\"dir_ok\" style=\"color: green;\">(ok)</span>";
  EXPECT_EQ(StatusRow(after, "Desktop dir"), home + "/Desktop" + ok);
  EXPECT_EQ(StatusRow(after, "Startup dir"), home + "/.config/autostart" + ok);
  EXPECT_EQ(StatusRow(after, "Apps menu dir"), home + "/.local/share/applications");
  EXPECT_EQ(StatusRow(after, "Installation dir"), home + "/.local/share/VexiloBrivaxo");
}

TEST(PagesLog, PageEscapesTheLogAndBreaksLines) {
  Agent agent;
  // A job whose data holds markup is logged as it came; log lines end in CR LF.
  HttpPostForm(agent.Url("/print"), Form({{"data", "<b>bold</b> & 'quoted' \"x\""}, {"printer", ""}}));
  const auto page = HttpGet(agent.Url("/log"));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(Contains(page.body, "<html"));
  // The escaped data appears followed by "\r<br />", because each log line ends in CR LF and only
  // the LF is turned into a break.
  EXPECT_TRUE(Contains(page.body, "&lt;b&gt;bold&lt;/b&gt; &amp; &#39;quoted&#39; &#34;x&#34;\r<br />")) << page.body;
  EXPECT_FALSE(Contains(page.body, "<b>"));

  // The whole file, escaped, with each line feed as "<br />".
  std::string expected = HtmlEscaped(ReadFile(agent.program_dir() + "/log.txt"));
  // After each replacement the search resumes at the start of the inserted "<br />", which holds
  // no newline, so no line feed is skipped or counted twice.
  for (size_t at = expected.find('\n'); at != std::string::npos; at = expected.find('\n', at))
    expected.replace(at, 1, "<br />");
  // The body must equal the escaped log exactly, with no wrapper markup around it.
  EXPECT_EQ(HttpGet(agent.Url("/log")).body, expected);
}

TEST(PagesLog, MissingLogGivesAnEmptyPage) {
  Agent agent;
  // The log file is deleted before the request, which must then give 200 with an empty body.
  std::remove((agent.program_dir() + "/log.txt").c_str());
  const auto page = HttpGet(agent.Url("/log"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "");
}

TEST(PagesQuit, EndsTheProcessWithoutAnswer) {
  // Each exit path gets its own agent, since it ends the process.
  for (const std::string path : {"/quit", "/quit/index", "/status/exit"}) {
    SCOPED_TRACE(path);
    Agent agent;
    const auto answer = HttpRequest("GET", agent.Url(path), "", {}, 10);
    // The request fails because the process exits before sending any answer.
    EXPECT_FALSE(answer.ok) << answer.status << " " << answer.body;
    // The agent must exit with status 0 once the request arrives.
    EXPECT_EQ(agent.Wait(10s), 0);
  }
}

// ---------------------------------------------------------------------------------------
// Values from outside the agent appear as text, never as markup.

TEST(PagesEscaping, OutsideValuesAppearAsText) {
  struct Case {
    std::string name;
    std::string prefs;   // stored before the start
    std::string update;  // a request made first, or empty
    std::string page;
    std::string shown;  // must appear, escaped
  };
  const std::string script = "<script>alert(1)</script>";
  // Each case stores a value either through preferences or through an update request, then views a
  // page. The JSON raw strings use the delimiter "j" because the payloads contain )". The language
  // case shows nothing; it relies only on the negative checks below.
  const std::vector<Case> cases = {
      {"default printer from the form", "", "/settings/update?name=" + UrlEncode(script), "/settings", script},
      {"remote servers leave the text area", "", "/settings/update?remote_servers=" + UrlEncode("</textarea>" + script),
       "/settings", "</textarea>" + script},
      {"credentials host", R"j("printer_host":"\"><script>alert(1)</script>")j", "", "/credentials", "\">" + script},
      {"credentials share", R"j("printer_name":"' onfocus='alert(1)")j", "", "/credentials", "' onfocus='alert(1)"},
      {"last printer", R"("last_printer":"<img src=x onerror=alert(1)>")", "", "/status",
       "<img src=x onerror=alert(1)>"},
      {"language", "", "/lang/update?lang=" + UrlEncode(script), "/lang", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(WithPreferences(c.prefs));
    if (!c.update.empty()) {
      // The update request must be accepted, so that the page really holds the value.
      ASSERT_EQ(HttpGet(agent.Url(c.update)).status, 303);
    }
    const auto page = HttpGet(agent.Url(c.page));
    ASSERT_EQ(page.status, 200);
    if (!c.shown.empty()) {
      EXPECT_TRUE(Contains(page.body, HtmlEscaped(c.shown))) << page.body.substr(0, 400);
    }
    // These three checks run for every case. None of the payload shapes may survive unescaped on
    // any of the pages.
    EXPECT_FALSE(Contains(page.body, "alert(1)</script>"));
    EXPECT_FALSE(Contains(page.body, "<img src=x"));
    EXPECT_FALSE(Contains(page.body, "' onfocus="));
  }
}

TEST(PagesEscaping, RequestParametersDoNotReachThePage) {
  Agent agent;
  // Neither a success value other than "1" nor an unknown title parameter may be echoed into the
  // page or trigger the notice.
  const auto page = HttpGet(agent.Url("/settings?success=" + UrlEncode("\"><script>alert(1)</script>") +
                                      "&title=" + UrlEncode("<script>alert(2)</script>")));
  EXPECT_FALSE(Contains(page.body, "<script>alert("));
  EXPECT_FALSE(Contains(page.body, "forceNotice(\""));
}

// ---------------------------------------------------------------------------------------
// Other machines: a network namespace joined to this one by a veth pair. The agent runs
// here and listens on every interface, the veth end included.

class OtherMachine {
 public:
  OtherMachine() {
    // A non-empty text gives the reason namespaces cannot be used. The constructor then does
    // nothing, which leaves the destructor nothing to remove.
    error_ = NamespacesUnavailable();
    if (!error_.empty()) return;
    // The interface name claims a subnet, so that tests running side by side never share one.
    for (int attempt = 0; attempt < 250 && name_.empty(); ++attempt) {
      const int subnet = (getpid() + attempt) % 250 + 1;
      const std::string name = "vxpg" + std::to_string(subnet);
      const auto added = Ip({"link", "add", name + "a", "type", "veth", "peer", "name", name + "b"});
      if (added.exit_code == 0) {
        name_ = name;
        here_ = "10.232." + std::to_string(subnet) + ".1";
        there_ = "10.232." + std::to_string(subnet) + ".2";
      } else if (added.err.find("File exists") == std::string::npos) {
        error_ = "ip link add: " + added.err;
        return;
      }
    }
    if (name_.empty()) {
      error_ = "no free veth name";
      return;
    }
    // The steps create the namespace, move one end into it, address both ends inside a /30 (whose
    // two usable hosts are .1 and .2), and bring up both ends plus the namespace's loopback.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"netns", "add", name_},
             {"link", "set", name_ + "b", "netns", name_},
             {"addr", "add", here_ + "/30", "dev", name_ + "a"},
             {"link", "set", name_ + "a", "up"},
             {"-n", name_, "addr", "add", there_ + "/30", "dev", name_ + "b"},
             {"-n", name_, "link", "set", name_ + "b", "up"},
             {"-n", name_, "link", "set", "lo", "up"},
         }) {
      const auto result = Ip(args);
      // Every step runs even after a failure, but only the first error is kept.
      if (result.exit_code != 0 && error_.empty()) error_ = "ip " + args[0] + " " + args[1] + ": " + result.err;
    }
  }

  ~OtherMachine() {
    // Cleanup runs whenever a veth name was claimed, even if a later setup step failed.
    if (name_.empty()) return;
    Ip({"link", "del", name_ + "a"});  // takes the peer end along
    Ip({"netns", "del", name_});
  }

  const std::string& error() const { return error_; }
  const std::string& here() const { return here_; }  // this machine's address on the link

  // A request made from the other machine; status 0 when nothing answered.
  HttpResult Request(const std::string& method, const std::string& url) const {
    HttpResult result;
    // curl runs inside the namespace. -i keeps the response head in the output, --noproxy "*"
    // ignores proxy settings in the environment, and -m 10 caps the request time.
    const auto run =
        RunProcess({"ip", "netns", "exec", name_, "curl", "-s", "-i", "--noproxy", "*", "-m", "10", "-X", method, url},
                   {}, "", 20s);
    const auto blank = run.out.find("\r\n\r\n");
    // A curl failure, output not starting with "HTTP/", or no blank line leaves the default
    // result, whose status is 0.
    if (run.exit_code != 0 || run.out.rfind("HTTP/", 0) != 0 || blank == std::string::npos) return result;
    result.ok = true;
    // The status is the three characters after the first space of the status line.
    result.status = std::stol(run.out.substr(run.out.find(' ') + 1, 3));
    result.body = run.out.substr(blank + 4);
    std::istringstream head(run.out.substr(0, blank));
    std::string line;
    while (std::getline(head, line)) {
      const auto colon = line.find(':');
      // The status line has no colon, so only header lines are stored.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Header names are stored in lower case and values are trimmed of leading spaces and
      // trailing CR or spaces. A repeated header keeps its last value.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      result.headers[name] = value;
    }
    return result;
  }

 private:
  static ProcessResult Ip(std::vector<std::string> args) {
    // Every helper call runs the ip tool with the given arguments and a 20-second limit.
    args.insert(args.begin(), "ip");
    return RunProcess(args, {}, "", 20s);
  }

  std::string name_, here_, there_, error_;
};

TEST(PagesRemoteAccess, OtherMachinesReachOnlyThePrintApiProbesAndScripts) {
  OtherMachine other;
  // The skip check comes after construction because the constructor returns early in that case and
  // records the same reason.
  if (!NamespacesUnavailable().empty()) GTEST_SKIP() << NamespacesUnavailable();
  ASSERT_EQ(other.error(), "");
  PrivateCups cups;
  ASSERT_TRUE(cups.ok());
  cups.AddRawQueue("Label");
  Agent::Options options;
  options.env = cups.Env();
  options.preferences_json = R"("default_printer":"Label")";
  Agent agent(options);
  // A stylesheet is placed under the working directory so that a static file other than the
  // bundled scripts can be requested.
  MakeDirs(agent.work_dir() + "/static/css");
  WriteFile(agent.work_dir() + "/static/css/site.css", "body{}");

  struct Case {
    std::string method;
    std::string path;
    long status;
  };
  // Each case gives a method, a path and the status expected from the other machine. Every page
  // and every action of the desktop user must answer 403. The print API, the CORS preflight, the
  // running probes and static files must answer 200.
  const std::vector<Case> cases = {
      {"GET", "/", 403},
      {"GET", "/default", 403},
      {"GET", "/default/api", 403},
      {"GET", "/default/admin", 403},
      {"GET", "/default/menu", 403},
      {"GET", "/settings", 403},
      {"GET", "/settings/printers", 403},
      {"GET", "/settings/update?name=Office", 403},
      {"GET", "/settings/detectremotehosts", 403},
      {"GET", "/credentials", 403},
      {"GET", "/credentials/update?host=srv&name=lab", 403},
      {"GET", "/lang", 403},
      {"GET", "/lang/update?lang=pt_BR", 403},
      {"GET", "/status", 403},
      {"GET", "/log", 403},
      {"GET", "/update", 403},
      {"GET", "/quit", 403},
      {"GET", "/status/exit", 403},
      {"GET", "/print/status", 200},
      {"GET", "/print/list", 200},
      {"GET", "/api/printers", 200},
      {"POST", "/print?data=x", 200},
      {"POST", "/api/print?data=x", 200},
      {"OPTIONS", "/print", 200},
      {"GET", "/running", 200},
      {"GET", "/default/running", 200},
      {"GET", "/static/vexilo.js", 200},
      {"GET", "/static/vexilo_local.js", 200},
      {"GET", "/static/css/site.css", 200},
  };
  const std::string base = "http://" + other.here() + ":" + std::to_string(agent.port());
  for (const auto& c : cases) {
    const auto answer = other.Request(c.method, base + c.path);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << "\n" << answer.body.substr(0, 200);
    if (c.status == 403) {
      // Refusals come without a full HTML page.
      EXPECT_FALSE(Contains(answer.body, "<html")) << c.path;
    }
  }
  // None of the refused actions took effect: the agent still runs, and neither preference changed.
  EXPECT_TRUE(agent.Running());
  EXPECT_EQ(Preference(agent, "default_printer"), "Label");
  EXPECT_EQ(Preference(agent, "lang"), "<unset>");
  // The two print requests among the cases each produced a job on the queue.
  EXPECT_EQ(cups.Jobs("Label", 2).size(), 2u) << "the print API serves other machines";

  // This machine itself, through the same non-loopback address, is the desktop user.
  for (const std::string path : {"/default", "/settings", "/status", "/log"}) {
    EXPECT_EQ(HttpGet(base + path).status, 200) << path;
  }
}

// ---------------------------------------------------------------------------------------
// Other web sites: state-changing actions refuse requests that a page of another site makes
// the browser send, and requests naming a host that isn't this machine (DNS rebinding).

TEST(PagesCrossSite, StateChangingActionsRefuseOtherSites) {
  Agent agent(WithPreferences(R"("default_printer":"before")"));
  const std::string port = std::to_string(agent.port());
  const std::string own = "http://127.0.0.1:" + port;
  struct Case {
    std::vector<std::string> headers;
    long status;
  };
  // Each case lists the headers added to one settings update and the expected status.
  // Sec-Fetch-Site is refused for cross-site and same-site, whatever the letter case, and accepted
  // for none and same-origin. Origin must equal this agent's own origin exactly: another port,
  // "https", or "null" is refused. Host may name localhost, any 127.x address, [::1], a
  // ".localhost" name or this machine's hostname, with or without the port. Any other name is
  // refused, including one that merely begins with "localhost".
  const std::vector<Case> cases = {
      {{}, 303},
      {{"Sec-Fetch-Site: same-origin"}, 303},
      {{"Sec-Fetch-Site: none"}, 303},
      {{"Sec-Fetch-Site: cross-site"}, 403},
      {{"Sec-Fetch-Site: same-site"}, 403},
      {{"Sec-Fetch-Site: Cross-Site"}, 403},
      {{"Origin: " + own}, 303},
      {{"Origin: http://evil.example"}, 403},
      {{"Origin: http://127.0.0.1:1"}, 403},
      {{"Origin: null"}, 403},
      {{"Origin: https://127.0.0.1:" + port}, 403},
      {{"Host: localhost:" + port}, 303},
      {{"Host: localhost"}, 303},
      {{"Host: 127.0.0.1"}, 303},
      {{"Host: 127.1.2.3:" + port}, 303},
      {{"Host: [::1]:" + port}, 303},
      {{"Host: app.localhost:" + port}, 303},
      {{"Host: " + HostName() + ":" + port}, 303},
      {{"Host: evil.example:" + port}, 403},
      {{"Host: 8.8.8.8:" + port}, 403},
      {{"Host: localhost.evil.example"}, 403},
      {{"Host: evil.example", "Origin: http://evil.example"}, 403},
      {{"Host: localhost:" + port, "Origin: http://localhost:" + port, "Sec-Fetch-Site: same-origin"}, 303},
  };
  // Only accepted cases advance the counter. For example, after three accepted cases the stored
  // name is "v3"; the next, refused case tries "v4", and the check that it was not stored compares
  // against "v3". The following case then tries "v4" again.
  int changes = 0;
  for (const auto& c : cases) {
    const std::string value = "v" + std::to_string(changes + 1);
    const auto answer = HttpGet(agent.Url("/settings/update?name=" + value), c.headers);
    const std::string trace = ::testing::PrintToString(c.headers);
    EXPECT_EQ(answer.status, c.status) << trace;
    if (c.status == 303) {
      ++changes;
      EXPECT_EQ(Preference(agent, "default_printer"), value) << trace;
    } else {
      EXPECT_NE(Preference(agent, "default_printer"), value) << trace;
    }
  }
}

TEST(PagesCrossSite, EveryStateChangingActionIsGuardedAndPagesStayReadable) {
  Agent agent;
  // The first header is sent with GETs and the second with POSTs, so every action is shown to be
  // guarded against both signals.
  const std::vector<std::string> cross = {"Sec-Fetch-Site: cross-site", "Origin: http://evil.example"};
  for (const std::string path :
       {"/settings/update?name=x", "/settings/detectremotehosts", "/credentials/update?host=a&name=b",
        "/lang/update?lang=pt_BR", "/quit", "/status/exit"}) {
    EXPECT_EQ(HttpGet(agent.Url(path), {cross[0]}).status, 403) << path;
    EXPECT_EQ(HttpPostForm(agent.Url(path), "", {cross[1]}).status, 403) << path;
  }
  // None of the refused actions took effect: the agent still runs and no language was stored.
  EXPECT_TRUE(agent.Running());
  EXPECT_EQ(Preference(agent, "lang"), "<unset>");
  // Reading a page changes nothing: another site may link to it.
  for (const std::string path : {"/default", "/settings", "/lang", "/status", "/default/api"}) {
    // Plain page reads with both cross-site headers still answer 200.
    EXPECT_EQ(HttpGet(agent.Url(path), cross).status, 200) << path;
  }
}

// ---------------------------------------------------------------------------------------
// Chromium asks before a public page reaches a private address.

TEST(PagesPrivateNetwork, PreflightIsAnsweredWhenAsked) {
  Agent agent;
  for (const std::string path :
       {"/print", "/print/list", "/print/status", "/api/print", "/running", "/static/vexilo.js"}) {
    // Each path is asked with the private-network request header that a browser adds before a
    // public page reaches a private address.
    const auto asked = HttpRequest("OPTIONS", agent.Url(path), "",
                                   {"Origin: https://shop.example", "Access-Control-Request-Method: POST",
                                    "Access-Control-Request-Private-Network: true"});
    EXPECT_EQ(asked.status, 200) << path;
    // The grant header and a wildcard origin must be returned when the request asks for them.
    EXPECT_EQ(asked.Header("Access-Control-Allow-Private-Network"), "true") << path;
    EXPECT_EQ(asked.Header("Access-Control-Allow-Origin"), "*") << path;
    // Without the private-network request header, the grant header must be absent.
    const auto plain = HttpRequest("OPTIONS", agent.Url(path), "", {"Origin: https://shop.example"});
    EXPECT_EQ(plain.Header("Access-Control-Allow-Private-Network"), "") << path;
  }
}

}  // namespace
}  // namespace vexilo::test
