// Credentials: maps a shared network printer through the configured command interpreter.
#include "build_linux.h"
#include "bxconfig.h"
#include "bxrequest.h"

namespace vexilo {

namespace {

// Host and share names travel inside one argument of a command interpreter: anything
// beyond these characters could be read as command syntax there, so it is refused.
bool IsSafeShareText(const std::string& text) {
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '$')) return false;
  }
  return true;
}

}  // namespace

std::string Context::Credentials_Index() {
  TemplateData data;
  data["printer_host"] = TemplateValue::Text(GetPreference("printer_host"));
  data["printer_name"] = TemplateValue::Text(GetPreference("printer_name", GetValue("default_printer_name")));
  return Render("credentials", "index", std::move(data));
}

std::string Context::Credentials_Update() {
  std::string host = RequestValue("host");
  std::string name = RequestValue("name");
  if (IsSafeShareText(host) && IsSafeShareText(name)) {
    // The process-wide value: a request field named cmd_path must not choose the program.
    RunCommand2({GetValue("cmd_path"), "/c", "start", "cmd", "/c", "net", "use", "LPT2:",
                 "\\\\" + host + "\\" + name, "/savecred"});
  }
  return Redirect("credentials?success=1");
}

}  // namespace vexilo
