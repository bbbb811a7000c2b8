// English and Brazilian Portuguese texts.
#pragma once

#include <string>

namespace vexilo {

std::string Translate(const std::string& text);
std::string GetSiteUrlWithLang();
std::string replaceLineBreaksWithSpaces(const std::string& text);
std::string removeDoubleSpaces(const std::string& text);

}  // namespace vexilo
