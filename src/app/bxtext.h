// Small text, number and time helpers shared by the whole agent.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vexilo {

std::string TimeString();
int32_t StringToInt(const std::string& text);
std::string Sec2Time(int64_t seconds);
std::string IntToString(int32_t value);
std::string Int64ToString(int64_t value);
std::string TrimSpaces(const std::string& text);  // Unicode white space at both ends
bool InArrayString(const std::string& needle, const std::vector<std::string>& list);
bool ArrayKeyExists(const std::map<std::string, std::string>& map, const std::string& key);

template <class V>
std::map<std::string, V> MergeMaps(const std::map<std::string, V>& first, const std::map<std::string, V>& second) {
  std::map<std::string, V> out = first;
  for (const auto& [k, v] : second) out[k] = v;
  return out;
}

// Splits at every occurrence of sep (empty pieces kept).
std::vector<std::string> SplitString(const std::string& text, const std::string& sep);
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);
// HTML escaping of & ' < > " in one pass.
std::string HtmlEscape(const std::string& text);
// Length in bytes of the Unicode white-space character at text[pos], 0 when there is none.
size_t UnicodeSpaceAt(const std::string& text, size_t pos);

}  // namespace vexilo
