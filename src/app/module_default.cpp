// Home, integration, administration and menu pages, and the two running probes.
#include "bxapp.h"
#include "bxbuild.h"
#include "bxconfig.h"
#include "bxjson.h"
#include "bxnet.h"
#include "bxrequest.h"
#include "bxtext.h"
#include "bxtranslate.h"

namespace vexilo {

namespace {

std::string DirectCode(const std::string& port) {
  return "<textarea id=\"vexilo_data\" style=\"height: 4rem; width: 100%\">" + Translate("printing commands") +
         "</textarea>\n"
         "<div id=\"vexilo_placeholder\"></div>\n"
         "<div id=\"vexilo_not_installed\">" +
         Translate("not_installed") +
         "</div>\n"
         "<script src=\"http://localhost:" +
         port + "/static/vexilo.js\"></script>";
}

// The loader that lets a page on another device of the network find an agent.
std::string LanCode(const std::string& port, const std::string& ip) {
  std::string base = "\"http://\" + host + \":" + port;
  // The script tries localhost first and then the given address. A fetch that throws moves on to
  // the next host, but an answer that is not OK ends the search. Only the body "1", which
  // Running_Index sends, sets window.vexilo_host and loads vexilo.js; the Date.now() query keeps
  // the browser from reusing a cached copy. EncodeJson turns ip into a JavaScript string literal.
  return "<textarea id=\"vexilo_data\" style=\"height: 4rem; width: 100%\">" + Translate("printing commands") +
         "</textarea>\n"
         "<div id=\"vexilo_placeholder\"></div>\n"
         "<script>\n"
         "var vexilo_hosts = [" + EncodeJson(ip) + "]; // also configure it as a static ip on your computer or router\n"
         "async function vexiloLoad() {\n"
         "  var vexilo_host_main = [\"localhost\"];\n"
         "  var vexilo_hosts_all = vexilo_host_main.concat(vexilo_hosts);\n"
         "  var vexilo_not_found = \"Vexilo was not found on the local network\";\n"
         "  var placeholder = document.getElementById(\"vexilo_placeholder\");\n"
         "  for (var i = 0; i < vexilo_hosts_all.length; i++) {\n"
         "    var host = vexilo_hosts_all[i];\n"
         "    placeholder.textContent = \"Checking printing server @\" + host + \"...\";\n"
         "    try {\n"
         "      var vexilo_response = await fetch(" + base + "/running\");\n"
         "      if (!vexilo_response.ok) {\n"
         "        placeholder.textContent = vexilo_not_found;\n"
         "        return;\n"
         "      }\n"
         "      var vexilo_response_output = await vexilo_response.text();\n"
         "      if (vexilo_response_output === \"1\") {\n"
         "        placeholder.textContent = \"\";\n"
         "        window.vexilo_host = host;\n"
         "        var vexilo_script = document.createElement(\"script\");\n"
         "        vexilo_script.src = " + base + "/static/vexilo.js?t=\" + Date.now();\n"
         "        document.head.appendChild(vexilo_script);\n"
         "        return;\n"
         "      }\n"
         "    } catch (e) {\n"
         "      placeholder.textContent = vexilo_not_found;\n"
         "    }\n"
         "  }\n"
         "}\n"
         "vexiloLoad();\n"
         "</script>";
}

}  // namespace

// A file named lang in the current folder passes a language in once. Its trimmed text becomes both
// the preference and the process value, unless it is empty or the text default_lang.
std::string Context::Default_Index() {
  std::string hand_off = GetCurrentDir() + "/lang";
  if (FileExists(hand_off)) {
    std::string lang = TrimSpaces(FileGetContents(hand_off));
    if (!lang.empty() && lang != "default_lang") {
      SetPreference("lang", lang);
      SetValue("lang", lang);
    }
    // The file is deleted even when its text was ignored, so the next visit does not read it
    // again.
    DeleteFile(hand_off);
  }
  TemplateData data;
  data["build_version"] = TemplateValue::Text(build::kBuildVersion);
  data["version"] = TemplateValue::Text(build::kAppVersion);
  data["port"] = TemplateValue::Text(GetCurrentPort());
  data["hostname"] = TemplateValue::Text(GetHostname());
  data["local_ips"] = TemplateValue::List(GetLocalIPs());
  return Render("default", "index", std::move(data));
}

// The local snippet is shown twice: escaped inside pre as its source, and raw so the page itself
// runs it. The LAN snippet appears only as source, and it adds the single address from GetLocalIP
// to localhost.
std::string Context::Default_Api() {
  std::string port = GetCurrentPort();
  std::string direct = DirectCode(port);
  std::string lan = LanCode(port, GetLocalIP());
  TemplateData data;
  data["code_source"] = TemplateValue::Raw("<pre>" + HtmlEscape(direct) + "</pre>");
  data["code_live"] = TemplateValue::Raw(direct);
  data["code_lan_source"] = TemplateValue::Raw("<pre>" + HtmlEscape(lan) + "</pre>");
  return Render("default", "api", std::move(data));
}

std::string Context::Default_Admin() { return Render("default", "admin", {}); }
std::string Context::Default_Menu() { return Render("default", "menu", {}); }

std::string Context::Default_Running() {
  Values["template"] = "";
  return "Vexilo";
}

// LanCode's script compares this body with "1". The cross-origin allowance lets a page on another
// origin read it, which Default_Running does not grant.
std::string Context::Running_Index() {
  AllowCrossOrigin();
  Values["template"] = "";
  return "1";
}

}  // namespace vexilo
