// The client scripts. Option elements and status texts are set through DOM properties,
// never as HTML, so a printer name or an answer can't inject markup into the host page;
// helpers live inside functions so the page gets no globals beyond the documented ones.
#include "bxclientjs.h"

#include <mutex>

#include "bxbuild.h"
#include "bxconfig.h"
#include "bxjson.h"
#include "bxrequest.h"
#include "bxresponse.h"
#include "bxtext.h"
#include "bxtranslate.h"

namespace vexilo {

namespace {

// A JavaScript string literal (double-quoted, "<" ">" "&" escaped).
std::string Js(const std::string& text) { return EncodeJson(text); }

// A single-quoted JavaScript string holding HTML.
std::string SingleQuoted(const std::string& text) {
  // Only backslash and single quote are escaped, so "it's" becomes 'it\'s'. Line breaks pass
  // through unchanged, so the text must already be on one line.
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Turns the multi-line HTML into one line with single spaces, which lets it sit inside a
// single-quoted literal. For example "a\n  b" becomes "a b".
std::string Fold(const std::string& html) { return removeDoubleSpaces(replaceLineBreaksWithSpaces(html)); }

// vexiloPrint and the printer-list handling shared by both scripts. base is a JavaScript
// expression giving "http://host:port".
std::string PrintFunction(const std::string& base, const std::string& loading, const std::string& not_running) {
  // loading and not_running arrive as JavaScript literals and are spliced in as code. With no
  // argument, the printer comes from the select. An empty value, such as the "Loading printers..."
  // placeholder, returns false and sends nothing. The data and printer fields are form-encoded. A
  // finished request with any status other than 200, including 0 when the agent can't be reached,
  // shows not_running.
  return "function vexiloPrint(printer) {\n"
         "  if (!printer) {\n"
         "    var combo = document.getElementById(\"vexilo_printer\");\n"
         "    printer = combo ? combo.value : \"\";\n"
         "  }\n"
         "  if (!printer) return false;\n"
         "  var status = document.getElementById(\"vexilo_status\");\n"
         "  status.textContent = " + loading + ";\n"
         "  var x = new XMLHttpRequest();\n"
         "  x.open(\"POST\", " + base + " + \"/print\", true);\n"
         "  x.setRequestHeader(\"X-Requested-With\", \"XMLHttpRequest\");\n"
         "  x.setRequestHeader(\"Content-type\", \"application/x-www-form-urlencoded\");\n"
         "  x.onreadystatechange = function () {\n"
         "    if (x.readyState !== 4) return;\n"
         "    status.textContent = x.status === 200 ? x.responseText : " + not_running + ";\n"
         "  };\n"
         "  x.send(\"data=\" + encodeURIComponent(document.getElementById(\"vexilo_data\").value) +\n"
         "         \"&printer=\" + encodeURIComponent(printer));\n"
         "  return true;\n"
         "}\n";
}

// Each call sends two requests: /print/status for the status line and /print/list for the select,
// with ?refresh=1 when refresh is truthy. clear_on_failure decides what a failed list does: true
// replaces the placeholder option with the not-running text, false leaves "Loading printers..." in
// place.
std::string StatusFunction(const std::string& base, const std::string& checking, const std::string& not_running,
                           const std::string& loading_printers, bool clear_on_failure) {
  // Options are removed from the last down, because each remove shifts the indexes of those after
  // it.
  std::string clear =
      "    function clear() {\n"
      "      for (var i = combo.options.length - 1; i >= 0; i--) combo.remove(i);\n"
      "    }\n";
  // Returns false only when the page has no status element; without a select, only the status
  // request is sent. A parsed list with a length replaces the placeholder option. The last entry
  // whose selected is the string "1" becomes the current choice. A non-200 answer, a parse error
  // or a null value takes the failure path.
  return "function vexiloStatus(refresh) {\n"
         "  var status = document.getElementById(\"vexilo_status\");\n"
         "  if (!status) return false;\n"
         // Only the latest call's answers count: a list of an earlier call arriving late would
         // otherwise be merged into the new one.
         "  var call = vexiloStatus.calls = (vexiloStatus.calls || 0) + 1;\n"
         "  status.textContent = " + checking + ";\n"
         "  var probe = new XMLHttpRequest();\n"
         "  probe.open(\"GET\", " + base + " + \"/print/status\", true);\n"
         "  probe.setRequestHeader(\"X-Requested-With\", \"XMLHttpRequest\");\n"
         "  probe.onreadystatechange = function () {\n"
         "    if (probe.readyState !== 4 || call !== vexiloStatus.calls) return;\n"
         "    status.textContent = probe.status === 200 ? probe.responseText : " + not_running + ";\n"
         "  };\n"
         "  probe.send();\n"
         "  var combo = document.getElementById(\"vexilo_printer\");\n"
         "  if (!combo) return true;\n" +
         clear +
         "  function add(text, value) {\n"
         "    var option = document.createElement(\"option\");\n"
         "    option.text = text;\n"
         "    option.value = value;\n"
         "    combo.add(option);\n"
         "  }\n"
         "  clear();\n"
         "  add(" + loading_printers + ", \"\");\n"
         "  var list = new XMLHttpRequest();\n"
         "  list.open(\"GET\", " + base + " + \"/print/list\" + (refresh ? \"?refresh=1\" : \"\"), true);\n"
         "  list.setRequestHeader(\"X-Requested-With\", \"XMLHttpRequest\");\n"
         "  list.onreadystatechange = function () {\n"
         "    if (list.readyState !== 4 || call !== vexiloStatus.calls) return;\n"
         "    var printers = null;\n"
         "    if (list.status === 200) {\n"
         "      try { printers = JSON.parse(list.responseText); } catch (e) { printers = null; }\n"
         "    }\n"
         "    if (printers && printers.length !== undefined) {\n"
         "      combo.remove(0);\n"
         "      var selected = null;\n"
         "      for (var i = 0; i < printers.length; i++) {\n"
         "        add(printers[i].name, printers[i].value);\n"
         "        if (printers[i].selected === \"1\") selected = printers[i].value;\n"
         "      }\n"
         "      if (selected !== null) combo.value = selected;\n" +
         (clear_on_failure ? "    } else {\n"
                             "      clear();\n"
                             "      add(" + not_running + ", \"\");\n"
                           : "") +
         "    }\n"
         "  };\n"
         "  list.send();\n"
         "  return true;\n"
         "}\n";
}

}  // namespace

// The ids here are the ones the scripts look up. The link reloads the list with refresh, and the
// button prints with the selected printer.
std::string GetHtmlInclude() {
  return "<div class=\"vexilo_title\">" + Translate("Available printers") +
         ": <a href=\"javascript:void(0)\" style=\"font-size: 0.6rem\" title=\"" + Translate("Reload printers") +
         "\" onclick=\"vexiloStatus(1)\">" + Translate("Reload?") +
         "</a></div>\n"
         "<div id=\"vexilo_container\" class=\"vexilo\">\n"
         "  <div id=\"vexilo_left\">\n"
         "    <select id=\"vexilo_printer\" style=\"width: 100%; box-sizing: border-box; height: 2rem; padding: 0 "
         "1rem;\"></select>\n"
         "    <div id=\"vexilo_status\" style=\"color: #656565; font-size: 0.7rem; white-space: nowrap; overflow: "
         "hidden; text-overflow: ellipsis;\"></div>\n"
         "  </div>\n"
         "  <div id=\"vexilo_right\">\n"
         "    <button type=\"button\" style=\"box-sizing: border-box; height: 2rem; padding: 0 1rem; margin: 0; "
         "cursor: pointer;\" onclick=\"vexiloPrint()\">" +
         Translate("Print") +
         "</button>\n"
         "  </div>\n"
         "</div>\n";
}

namespace {

// A script is a function of the port and the language alone, and both are read for every
// request: the text built for the last pair is kept and handed out while they stay the same.
class ScriptMemo {
 public:
  // build receives only the port; the language enters through the key.
  template <class Build>
  std::string Get(const std::string& port, Build build) {
    // For port 8201 and language en_US the key is "8201\nen_US". Every key contains '\n', so the
    // empty key_ held at the start never matches.
    std::string key = port + '\n' + GetValue("lang");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // On a hit, a copy of the stored text is returned while the lock is held.
      if (key == key_) return text_;
    }
    // The text is built outside the lock, so a slow build does not hold up other requests. Two
    // threads that miss at once both build, and the one that stores last is kept.
    std::string text = build(port);
    std::lock_guard<std::mutex> lock(mutex_);
    key_ = std::move(key);
    // The stored text is a copy, so the built string can still be returned.
    text_ = text;
    return text;
  }

 private:
  std::mutex mutex_;
  std::string key_;
  std::string text_;
};

std::string BuildVexiloJs(const std::string& port) {
  std::string base = "(\"http://\" + vexilo_host + \":" + port + "\")";
  std::string not_running = Js(Translate("Vexilo is not running"));
  // vexilo_host is declared with "localhost" only when the page has not defined it. The closing
  // function hides vexilo_not_installed and replaces the placeholder's content with the folded
  // HTML include. It then lays it out once, as a column up to 64em wide and as a row beyond that,
  // and starts a status check.
  return "if (typeof vexilo_host === \"undefined\") {\n"
         "  var vexilo_host = \"localhost\";\n"
         "}\n"
         "function vexiloStyle() {\n"
         "  var container = document.getElementById(\"vexilo_container\");\n"
         "  var left = document.getElementById(\"vexilo_left\");\n"
         "  if (!container || !left) return;\n"
         "  if (window.matchMedia(\"(max-width: 64em)\").matches) {\n"
         "    container.setAttribute(\"style\", \"display: flex; gap: 0.5rem; flex-direction: column;\");\n"
         "    left.setAttribute(\"style\", \"width: 100%;\");\n"
         "  } else {\n"
         "    container.setAttribute(\"style\", \"display: flex; gap: 0.5rem; flex-direction: row;\");\n"
         "    left.setAttribute(\"style\", \"width: 15rem\");\n"
         "  }\n"
         "}\n"
         "function vexiloClearPrinterCombo() {\n"
         "  var combo = document.getElementById(\"vexilo_printer\");\n"
         "  if (!combo) return;\n"
         "  for (var i = combo.options.length - 1; i >= 0; i--) combo.remove(i);\n"
         "}\n" +
         PrintFunction(base, Js(Translate("Loading...")), not_running) +
         StatusFunction(base, Js(Translate("Checking Vexilo status...")), not_running,
                        Js(Translate("Loading printers...")), true) +
         "(function () {\n"
         "  var note = document.getElementById(\"vexilo_not_installed\");\n"
         "  if (note) note.style.display = \"none\";\n"
         "  var placeholder = document.getElementById(\"vexilo_placeholder\");\n"
         "  if (placeholder) {\n"
         "    placeholder.innerHTML = " + SingleQuoted(Fold(GetHtmlInclude())) + ";\n"
         "    vexiloStyle();\n"
         "  }\n"
         "  vexiloStatus();\n"
         "})();\n";
}

// Unlike BuildVexiloJs, the host is fixed to build::kLanHost inside a string literal, and the
// not-running and checking texts are not translated. The controls are also appended to the
// placeholder instead of replacing its content, and a failed list keeps the placeholder option.
std::string BuildVexiloLocalJs(const std::string& port) {
  std::string base = Js(std::string("http://") + build::kLanHost + ":" + port);
  std::string not_running = Js("Vexilo is not running");
  // The controls are a reload image link, the select, the print button and the status span, all
  // built without line breaks, so no Fold is needed before SingleQuoted.
  std::string controls =
      "<a href=\"javascript:void(0)\" title=\"" + Translate("Reload printers") +
      "\" onclick=\"vexiloStatus(1)\"><img src=\"" + ImageSrc("reload.svg") +
      "\" style=\"width: 1rem; vertical-align: middle;\" alt=\"\"></a> "
      "<select id=\"vexilo_printer\" style=\"padding: 0.3rem 1rem; width: 15rem; margin: 1rem 0 0 0;\"></select> "
      "<button type=\"button\" style=\"padding: 0.3rem 1rem;\" onclick=\"vexiloPrint()\">" +
      Translate("Print") +
      "</button> "
      "<span id=\"vexilo_status\" style=\"margin: 0.4rem 0 0 1.5rem; font-size: 0.9rem;\"></span>";
  return PrintFunction(base, Js(Translate("Loading...")), not_running) +
         StatusFunction(base, Js("Checking Vexilo status..."), not_running, Js(Translate("Loading printers...")),
                        false) +
         "(function () {\n"
         "  var note = document.getElementById(\"vexilo_not_installed\");\n"
         "  if (note) note.style.display = \"none\";\n"
         "  var placeholder = document.getElementById(\"vexilo_placeholder\");\n"
         "  if (placeholder) placeholder.insertAdjacentHTML(\"beforeend\", " + SingleQuoted(controls) + ");\n"
         "  vexiloStatus();\n"
         "})();\n";
}

}  // namespace

std::string GetVexiloJsInclude(Context&) {
  // This function-local memo is shared by all requests and is separate from the local script's
  // memo, so the two scripts never replace each other's stored text.
  static ScriptMemo memo;
  return memo.Get(GetCurrentPort(), BuildVexiloJs);
}

std::string GetVexiloLocalJsInclude() {
  static ScriptMemo memo;
  return memo.Get(GetCurrentPort(), BuildVexiloLocalJs);
}

}  // namespace vexilo
