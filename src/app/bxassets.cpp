/*
 * Looks up built-in assets by path; a path not in the table gives an empty view or string.
 */
#include "bxassets.h"

namespace vexilo {

std::string_view GetStaticView(const std::string& path) {
  const auto& table = AssetTable();
  auto it = table.find(path);
  return it == table.end() ? std::string_view() : it->second;
}

std::string GetStaticContent(const std::string& path) { return std::string(GetStaticView(path)); }

}  // namespace vexilo
