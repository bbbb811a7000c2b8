/*
 * Turns JSON values into the agent's one text form and reads three shapes of JSON text back into
 * plain maps and lists. EncodeJson dumps a value through nlohmann::json, then escapes a few
 * characters byte by byte. The decoders all parse through Parse, which never throws: bad text
 * yields a discarded value, and each decoder then returns nullopt. EncodeRows builds a JSON array
 * from rows and writes it through EncodeJson.
 */
#include "bxjson.h"

namespace vexilo {

std::string EncodeJson(const nlohmann::json& value) {
  std::string raw;
  try {
    // Compact (-1), non-ASCII left as UTF-8 (false), and invalid UTF-8 replaced rather than
    // thrown; any other failure gives the empty text.
    raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
  // These characters only occur inside strings of the dump, so a byte-wise pass is exact.
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < raw.size() &&
               static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(raw[i + 2]) == 0xA8 || static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9; all three bytes become one
      // six-character escape, and i skips the two already consumed.
      out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

static nlohmann::json Parse(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::optional<std::map<std::string, std::string>> DecodeStringMap(const std::string& text) {
  nlohmann::json j = Parse(text);
  if (!j.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    out[it.key()] = it.value().is_string() ? it.value().get<std::string>() : std::string();
  }
  return out;
}

std::optional<Array> DecodeRows(const std::string& text) {
  nlohmann::json j = Parse(text);
  // The text "null" reads as no rows; a discarded parse is not null, so unparsable or empty text
  // falls through to nullopt.
  if (j.is_null() && !j.is_discarded()) return Array{};
  if (!j.is_array()) return std::nullopt;
  Array rows;
  rows.reserve(j.size());
  for (const auto& element : j) {
    // A null element becomes an empty row, so later rows keep their positions.
    if (element.is_null()) {
      rows.emplace_back();
      continue;
    }
    if (!element.is_object()) return std::nullopt;
    ArrayRow row;
    for (auto it = element.begin(); it != element.end(); ++it) {
      if (it.value().is_null()) continue;
      // A number, boolean, array or object member fails the whole decode, not just that row.
      if (!it.value().is_string()) return std::nullopt;
      row[it.key()] = it.value().get<std::string>();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::vector<std::string>> DecodeStringList(const std::string& text) {
  nlohmann::json j = Parse(text);
  if (j.is_null() && !j.is_discarded()) return std::vector<std::string>{};
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : j) {
    if (element.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::string EncodeRows(const Array& rows) {
  nlohmann::json j = nlohmann::json::array();
  // Each row converts to a JSON object whose keys come out in ascending order.
  for (const auto& row : rows) j.push_back(row);
  return EncodeJson(j);
}

}  // namespace vexilo
