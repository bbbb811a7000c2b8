// Page rendering helpers: template functions and parsed embedded templates.
#pragma once

#include <memory>
#include <string>

#include "bxtemplate.h"

namespace vexilo {

std::string UrlFor(const std::string& path);
std::string ImagePath(const std::string& name);
std::string ImageSrc(const std::string& name);
std::string GetConfig(const Context& context, const std::string& key);
const TemplateFunctions& GetTemplateFunctions();

// Parses an embedded template once; the table never changes while the process runs.
// nullptr and error set when it doesn't parse.
std::shared_ptr<const ParsedTemplate> GetParsedTemplate(const std::string& asset_path, std::string& error);

// The style sheet and the page scripts of every page, assembled once.
const std::string& PreparedCss();
const std::string& PreparedJs();

// The menu style sheet and the general style sheet.
std::string GetCss();
const std::string& GetGeneralCss();

}  // namespace vexilo
