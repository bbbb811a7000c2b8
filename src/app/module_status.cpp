// Status, log, quit and exit.
#include <cstdlib>

#include "bxapp.h"
#include "bxconfig.h"
#include "bxrequest.h"
#include "bxtext.h"

namespace vexilo {

namespace {

// Gives "1" when something exists at the path and "0" otherwise.
TemplateValue Flag(const std::string& path) { return TemplateValue::Text(FileExists(path) ? "1" : "0"); }

}  // namespace

std::string Context::Status_Index() {
  // The running time is shown twice: as raw seconds and as a clock text made by Sec2Time.
  int64_t running = GetGlobalInt64("RunningTime");
  // Each folder is asked for once and used for both its text and its flag.
  std::string user_dir = GetUserDir();
  std::string install_dir = GetInstallDir();
  std::string app_menu_dir = GetAppMenuDir();
  std::string startup_dir = GetStartupDir();
  std::string desktop_dir = GetDesktopDir();
  TemplateData data;
  data["running_time"] = TemplateValue::Text(Int64ToString(running));
  data["running_time_clock"] = TemplateValue::Text(Sec2Time(running));
  data["last_printer"] = TemplateValue::Text(GetPreference("last_printer"));
  data["user_dir"] = TemplateValue::Text(user_dir);
  data["user_dir_ok"] = Flag(user_dir);
  data["install_dir"] = TemplateValue::Text(install_dir);
  data["install_dir_ok"] = Flag(install_dir);
  data["os_name"] = TemplateValue::Text("Linux");
  data["current_dir"] = TemplateValue::Text(GetCurrentDir());
  data["working_dir"] = TemplateValue::Text(GetWorkingDir());
  data["app_menu_dir"] = TemplateValue::Text(app_menu_dir);
  data["app_menu_dir_ok"] = Flag(app_menu_dir);
  data["startup_dir"] = TemplateValue::Text(startup_dir);
  data["startup_dir_ok"] = Flag(startup_dir);
  data["desktop_dir"] = TemplateValue::Text(desktop_dir);
  // The desktop folder may be empty; it is then flagged "0" directly rather than testing an empty
  // path.
  data["desktop_dir_ok"] = desktop_dir.empty() ? TemplateValue::Text("0") : Flag(desktop_dir);
  return Render("status", "index", std::move(data));
}

std::string Context::Log_Index() {
  Values["template"] = "";
  // Escaping happens before the newlines are replaced, so the inserted br tags are the only markup
  // in the answer.
  return ReplaceAll(HtmlEscape(FileGetContents(GetCurrentDir() + "/log.txt")), "\n", "<br />");
}

// Both end the process at once: no answer is written and nothing needs saving.
std::string Context::Quit_Index() { std::_Exit(0); }
std::string Context::Status_Exit() { std::_Exit(0); }

}  // namespace vexilo
