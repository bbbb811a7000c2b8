// A small double-brace template engine for the page templates: text, {{.key}},
// function calls with arguments, if/else/end with eq and not, range over lists, len.
// No packaged C++ engine does comparisons and function calls inside the braces, so this
// one is written by hand for exactly the constructs the pages use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bxjson.h"

namespace vexilo {

class Context;

// A value of the template data. Values are HTML-escaped when written unless marked
// trusted (page text of an action, style sheets, scripts, translations, integration code).
struct TemplateValue {
  enum class Kind { Text, TextList, Rows, ContextRef };
  Kind kind = Kind::Text;
  std::string text;
  std::vector<std::string> list;
  Array rows;
  const Context* context = nullptr;
  bool trusted = false;

  static TemplateValue Text(std::string s);
  static TemplateValue Raw(std::string s);
  static TemplateValue List(std::vector<std::string> l);
  static TemplateValue Table(Array r);
  static TemplateValue Ref(const Context* c);
  // True for a non-empty text or list (a context is always true).
  bool Truthy() const;
};

using TemplateData = std::map<std::string, TemplateValue>;
using TemplateFunction = std::function<TemplateValue(const std::vector<TemplateValue>& args)>;
using TemplateFunctions = std::map<std::string, TemplateFunction>;

struct ParsedTemplate;

// nullptr and error set when the text doesn't parse.
std::shared_ptr<const ParsedTemplate> ParseTemplate(const std::string& text, const TemplateFunctions& funcs,
                                                    std::string& error);
// Appends the output to out. False when execution failed; out then holds what was written
// before the failing point.
bool ExecuteTemplate(const ParsedTemplate& tpl, const TemplateData& data, std::string& out);

}  // namespace vexilo
