// The language page.
#include "bxconfig.h"
#include "bxrequest.h"

namespace vexilo {

std::string Context::Lang_Index() {
  TemplateData data;
  data["lang"] = TemplateValue::Text(GetValue("lang"));
  return Render("lang", "index", std::move(data));
}

// The redirect depends on the preference as it was before this change. With none yet, it goes to
// the home page; otherwise it comes back here with the success flag.
std::string Context::Lang_Update() {
  std::string before = GetPreference("lang");
  std::string lang = RequestValue("lang");
  SetPreference("lang", lang);
  SetValue("lang", lang);
  return Redirect(before.empty() ? "default" : "lang?success=1");
}

}  // namespace vexilo
