// The page template engine on arbitrary template text, with the real function set and data
// of every kind a page gets (texts, lists, printer rows, the request context). A template
// either parses or gives an error text, execution only appends, and data texts are
// written escaped.
#include "bxrequest.h"
#include "bxresponse.h"
#include "fuzz_common.h"

using namespace vexilo;

namespace {

const Context& PageContext() {
  static const Context context = [] {
    Context c;
    c.Values = GetValuesCopy();
    c.ArrayValues = GetArrayValuesCopy();
    c.SetRequest(Request{"GET", "/settings?success=1", {}, "", false, "127.0.0.1", "127.0.0.1"});
    return c;
  }();
  return context;
}

TemplateData PageData() {
  TemplateData data;
  PageContext().SetTemplateDefaultData(data);
  // One element per list: nested ranges stay linear in the template's size.
  data["outside"] = TemplateValue::Text("<vx-outside>");
  data["page"] = TemplateValue::Raw("<b>page</b>");
  data["empty"] = TemplateValue::Text("");
  data["ips"] = TemplateValue::List({"192.0.2.1"});
  data["none"] = TemplateValue::List({});
  data["printers"] = TemplateValue::Table({{{"Name", "Label <1>"}, {"RemoteHost", ""}}});
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  fuzz::StartAgentState((*argv)[0]);
  PageContext();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto tpl = ParseTemplate(text, GetTemplateFunctions(), error);
  if (!tpl) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(error.empty());
  static const TemplateData page = PageData();
  std::string out = "kept:";
  ExecuteTemplate(*tpl, page, out);
  FUZZ_CHECK(out.rfind("kept:", 0) == 0);
  // A data text is written escaped. (The template may still write a "<" itself, and the
  // functions that build addresses and translations give their argument back unescaped.)
  bool may_write_markup = text.find('<') != std::string::npos;
  for (const char* function : {"url_for", "image_path", "image_src", "translate"}) {
    may_write_markup = may_write_markup || text.find(function) != std::string::npos;
  }
  if (!may_write_markup) FUZZ_CHECK(out.find("<vx-outside>") == std::string::npos);
  return 0;
}
