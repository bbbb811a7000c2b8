// Settings: default printer, remote agents, the printer list fragment and host detection.
#include "bxconfig.h"
#include "bxprint.h"
#include "bxrequest.h"
#include "bxtext.h"

namespace vexilo {

std::string Context::Settings_Index() {
  TemplateData data;
  data["printer_name"] = TemplateValue::Text(GetPreference("default_printer"));
  data["remote_servers"] = TemplateValue::Text(GetPreference("remote_servers"));
  return Render("settings", "index", std::move(data));
}

// Clearing the cache makes the next printer list read the new remote servers. The printer name is
// stored as given, while remote_servers is trimmed.
std::string Context::Settings_Update() {
  SetPreference("default_printer", RequestValue("name"));
  SetPreference("remote_servers", TrimSpaces(RequestValue("remote_servers")));
  ClearAvailablePrintersCache();
  return Redirect("settings?success=1");
}

// Uses the cached list, which includes remote printers, shown as a full table.
std::string Context::Settings_Printers() {
  TemplateData data;
  data["printers"] = TemplateValue::Table(GetAvailablePrinters());
  return Render("settings", "printers_public", std::move(data));
}

// After detecting, it redirects to the same success page as Settings_Update.
std::string Context::Settings_Detectremotehosts() {
  DetectRemoteHosts();
  return Redirect("settings?success=1");
}

}  // namespace vexilo
