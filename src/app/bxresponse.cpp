/*
 * Supplies what templates need: URL and image helpers exposed as template functions, a
 * process-wide cache of parsed templates, and style sheet and script text assembled once. It also
 * provides Context's default template data and Render. Render parses
 * "template/<module>/<action>.html" and merges the defaults with the action's data, the action's
 * entries winning. It then executes the template. RenderLayout uses the same defaults and cache
 * for the outer layout.
 */
#include "bxresponse.h"

#include <mutex>

#include "bxapp.h"
#include "bxassets.h"
#include "bxconfig.h"
#include "bxrequest.h"
#include "bxtranslate.h"

namespace vexilo {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A missing argument yields empty text, so url_for() gives "/".
std::string ArgText(const std::vector<TemplateValue>& args, size_t i) {
  return i < args.size() ? args[i].text : std::string();
}

}  // namespace

std::string UrlFor(const std::string& path) { return "/" + path; }
std::string ImagePath(const std::string& name) { return "/static/img/" + name; }

std::string ImageSrc(const std::string& name) {
  std::string ext = Lower(GetFileExtension(name));
  // Any extension other than svg or ico is labelled PNG. The embedded asset is inserted as stored,
  // so the data URL is valid only when that asset is already Base64 text.
  std::string type = ext == "svg" ? "image/svg+xml" : ext == "ico" ? "image/x-icon" : "image/png";
  std::string_view data = GetStaticView("static/img/" + name);
  std::string out;
  out.reserve(data.size() + 40);
  out += "data:" + type + ";base64,";
  out += data;
  return out;
}

std::string GetConfig(const Context& context, const std::string& key) {
  // The page scripts and style sheet are the same for every request: they are kept once
  // instead of being copied into each request's map.
  if (key == "css") return PreparedCss();
  if (key == "js") return PreparedJs();
  auto it = context.Values.find(key);
  return it == context.Values.end() ? std::string() : it->second;
}

const TemplateFunctions& GetTemplateFunctions() {
  static const TemplateFunctions funcs = {
      {"url_for", [](const std::vector<TemplateValue>& a) { return TemplateValue::Raw(UrlFor(ArgText(a, 0))); }},
      {"image_path", [](const std::vector<TemplateValue>& a) { return TemplateValue::Raw(ImagePath(ArgText(a, 0))); }},
      {"image_src", [](const std::vector<TemplateValue>& a) { return TemplateValue::Raw(ImageSrc(ArgText(a, 0))); }},
      {"get_config",
       [](const std::vector<TemplateValue>& a) {
         // Configuration values can be replaced by request fields: escaped like any outside value.
         if (a.empty() || !a[0].context) return TemplateValue::Text("");
         // The first argument must be the context reference that SetTemplateDefaultData stores as
         // "this"; the second is the key.
         return TemplateValue::Text(GetConfig(*a[0].context, ArgText(a, 1)));
       }},
      {"translate", [](const std::vector<TemplateValue>& a) { return TemplateValue::Raw(Translate(ArgText(a, 0))); }},
  };
  return funcs;
}

std::shared_ptr<const ParsedTemplate> GetParsedTemplate(const std::string& asset_path, std::string& error) {
  struct Entry {
    std::shared_ptr<const ParsedTemplate> tpl;
    std::string error;
  };
  static std::mutex mutex;
  static std::map<std::string, Entry> cache;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(asset_path);
    if (it != cache.end()) {
      error = it->second.error;
      return it->second.tpl;
    }
  }
  // Parsing happens outside the lock, so two threads may parse the same template at once; the
  // later store replaces the earlier. Failed parses are cached with their error too.
  Entry e;
  e.tpl = ParseTemplate(GetStaticContent(asset_path), GetTemplateFunctions(), e.error);
  std::lock_guard<std::mutex> lock(mutex);
  // Only names of the embedded table are kept, so a request can't grow the cache.
  if (!GetStaticView(asset_path).empty()) cache[asset_path] = e;
  error = e.error;
  return e.tpl;
}

const std::string& PreparedCss() {
  static const std::string css = GetCss() + GetGeneralCss();
  return css;
}

const std::string& PreparedJs() {
  // Built once, in the order GetOrderedKeys gives. A newline follows each file so one file's last
  // line can't join the next.
  static const std::string js = [] {
    std::string out;
    auto named = GetArrayValuesCopy();
    auto it = named.find("js");
    if (it == named.end()) return out;
    for (const auto& key : GetOrderedKeys(*it->second)) {
      out += GetStaticView("static/js/" + it->second->at(key));
      out += "\n";
    }
    return out;
  }();
  return js;
}

void Context::SetTemplateDefaultData(TemplateData& data) const {
  auto value = [this](const std::string& key) {
    auto it = Values.find(key);
    return it == Values.end() ? std::string() : it->second;
  };
  // The "this" reference is what get_config receives. Each request value is exposed as
  // "request_<name>", escaped as text.
  data["this"] = TemplateValue::Ref(this);
  data["title"] = TemplateValue::Text(value("title"));
  data["css"] = TemplateValue::Raw(PreparedCss());
  data["js"] = TemplateValue::Raw(PreparedJs());
  data["css_tags"] = TemplateValue::Raw(value("css_tags"));
  data["js_tags"] = TemplateValue::Raw(value("js_tags"));
  data["module"] = TemplateValue::Text(value("module"));
  data["action"] = TemplateValue::Text(value("action"));
  data["module_action"] = TemplateValue::Text(value("module") + "/" + value("action"));
  for (const auto& [k, v] : RequestValues) data["request_" + k] = TemplateValue::Text(v);
}

std::string Context::Render(const std::string& module, const std::string& action, TemplateData data) {
  auto value = [this](const std::string& key) {
    auto it = Values.find(key);
    return it == Values.end() ? std::string() : it->second;
  };
  // Set on data before merging, so a "title" or "brivaxo_home" entry passed by the action is
  // replaced by the Values one. An empty module reads from the "teste" folder.
  data["title"] = TemplateValue::Text(value("title"));
  data["brivaxo_home"] = TemplateValue::Text(value("brivaxo_home"));
  std::string error;
  auto tpl = GetParsedTemplate("template/" + (module.empty() ? std::string("teste") : module) + "/" + action + ".html",
                               error);
  if (!tpl) return error;
  TemplateData merged;
  SetTemplateDefaultData(merged);
  for (auto& [k, v] : data) merged[k] = std::move(v);
  std::string out;
  ExecuteTemplate(*tpl, merged, out);
  return out;
}

}  // namespace vexilo
