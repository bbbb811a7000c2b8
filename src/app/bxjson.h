// The one way the agent writes JSON: compact, keys in ascending byte order, "<" ">" "&"
// and U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexilo {

using ArrayRow = std::map<std::string, std::string>;
using Array = std::vector<ArrayRow>;

std::string EncodeJson(const nlohmann::json& value);

// A JSON object whose members are texts; non-text members read as empty texts.
// nullopt when the text isn't a JSON object.
std::optional<std::map<std::string, std::string>> DecodeStringMap(const std::string& text);
// A JSON array of objects with string members (null counts as an empty array).
std::optional<Array> DecodeRows(const std::string& text);
// A JSON array of strings.
std::optional<std::vector<std::string>> DecodeStringList(const std::string& text);

std::string EncodeRows(const Array& rows);

}  // namespace vexilo
