// The print API: /print, /api/print, /print/list, /api/printers, /print/status.
#include "bxconfig.h"
#include "bxprint.h"
#include "bxrequest.h"
#include "bxtranslate.h"

namespace vexilo {

// A preflight, whose method is compared in lower case, gets an empty answer after the cross-origin
// allowance. The data value selfupdate redirects to the update page instead of printing. Otherwise
// the answer is JSON when the module value is api, as for /api/print, and HTML in all other cases.
std::string Context::Print_Index() {
  AllowCrossOrigin();
  Values["template"] = "";
  if (GetRequestMethod() == "options") return "";
  if (RequestValue("data") == "selfupdate") {
    LogPublic("start self update");
    return Redirect("update");
  }
  std::string format = Values["module"] == "api" ? "json" : "html";
  return Print(format, RequestValue("data"), RequestValue("printer"));
}

std::string Context::Api_Print() { return Print_Index(); }

std::string Context::Print_List() {
  AllowCrossOrigin();
  Values["template"] = "";
  if (GetRequestMethod() == "options") return "";
  if (RequestValue("refresh") == "1") {
    LogPublic("Refresh printers requested");
    ClearAvailablePrintersCache();
  }
  // skip_remote works in two ways: it asks for no remote printers, and it also drops any row whose
  // RemoteHost is not empty.
  bool skip_remote = RequestValue("skip_remote") == "1";
  // Both files live in the user data folder: it is asked for once.
  const std::string user_dir = GetUserDir();
  Array rows = GetAvailablePrintersIn(user_dir, !skip_remote);
  std::string last_printer = GetPreferenceIn(user_dir, "last_printer");

  nlohmann::json list = nlohmann::json::array();
  for (const auto& row : rows) {
    auto host = row.find("RemoteHost");
    if (skip_remote && host != row.end() && !host->second.empty()) continue;
    auto it = row.find("Name");
    std::string name = it == row.end() ? std::string() : it->second;
    // A row is marked selected only when last_printer is not empty and equals its name; a row
    // without Name gets an empty name and value.
    list.push_back({{"name", name}, {"selected", !last_printer.empty() && last_printer == name ? "1" : "0"},
                    {"value", name}});
  }
  // The placeholder is added only when there are no rows at all. With skip_remote=1 and two remote
  // rows, both are skipped and the answer is [].
  if (rows.empty()) list.push_back({{"name", Translate("No printers found")}, {"selected", "0"}, {"value", ""}});
  return EncodeJson(list);
}

std::string Context::Api_Printers() { return Print_List(); }

std::string Context::Print_Status() {
  AllowCrossOrigin();
  Values["template"] = "";
  if (GetRequestMethod() == "options") return "";
  return Translate("Ready to print");
}

}  // namespace vexilo
