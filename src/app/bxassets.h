// The asset table built into the executable: templates, page scripts and images
// (images as Base64 text).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vexilo {

const std::map<std::string_view, std::string_view>& AssetTable();  // generated at build time
std::string GetStaticContent(const std::string& path);
std::string_view GetStaticView(const std::string& path);

}  // namespace vexilo
