/*
 * Implements the agent's small text helpers: decimal parsing that falls back to 0, formatting of
 * seconds and integers, splitting, replacing, HTML escaping and recognition of Unicode white space
 * encoded as UTF-8. UnicodeSpaceAt is the single white-space classifier; TrimSpaces uses it
 * forward from the front and, through UnicodeSpaceBefore, backward from the end.
 */
#include "bxtext.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace vexilo {

// Current time as decimal seconds since the epoch.
std::string TimeString() { return std::to_string(static_cast<long long>(std::time(nullptr))); }

// Accepts an optional sign followed only by digits; any other character, an empty string, a bare
// sign or a value outside int32 gives 0, so "12a", "" and "-" all give 0.
int32_t StringToInt(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return 0;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    // The limit lets 2147483648 through so that "-2147483648" parses; a positive 2147483648 is
    // then rejected by the range check after the loop.
    if (value > 2147483648LL) return 0;  // past the range either way; stop before overflow
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return 0;
  return static_cast<int32_t>(value);
}

// Hours do not wrap at 24: 90061 gives 25 hours, 61 / 60 = 1 minute and 1 second, so "25:01:01".
std::string Sec2Time(int64_t seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02" PRId64 ":%02" PRId64 ":%02" PRId64, seconds / 3600, seconds % 3600 / 60,
                seconds % 60);
  return buf;
}

std::string IntToString(int32_t value) { return std::to_string(value); }
std::string Int64ToString(int64_t value) { return std::to_string(value); }

size_t UnicodeSpaceAt(const std::string& s, size_t i) {
  // Bytes past the end read as 0, so a sequence cut off at the end of the string never matches.
  auto b = [&](size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;     // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    unsigned char d = b(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of a white-space character that ends at position end (exclusive), 0 when none.
static size_t UnicodeSpaceBefore(const std::string& s, size_t end) {
  // Tries lengths 1, 2 and 3 ending at end; a length counts only when a white-space character of
  // exactly that length starts there.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (UnicodeSpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

std::string TrimSpaces(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    size_t n = UnicodeSpaceAt(text, begin);
    if (n == 0 || begin + n > end) break;
    begin += n;
  }
  while (end > begin) {
    size_t n = UnicodeSpaceBefore(text, end);
    // Stops rather than step back over a character that would cross begin, which the forward pass
    // already reached.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

bool InArrayString(const std::string& needle, const std::vector<std::string>& list) {
  for (const auto& s : list)
    if (s == needle) return true;
  return false;
}

bool ArrayKeyExists(const std::map<std::string, std::string>& map, const std::string& key) {
  return map.find(key) != map.end();
}

std::vector<std::string> SplitString(const std::string& text, const std::string& sep) {
  std::vector<std::string> out;
  // An empty separator gives the whole text as one piece; otherwise "a,,b" split at "," gives "a",
  // "" and "b".
  if (sep.empty()) {
    out.push_back(text);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string::npos) break;
    out.push_back(text.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.push_back(text.substr(start));
  return out;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Moving past the inserted text keeps a replacement that contains from from being matched
    // again: "a" to "aa" on "aa" gives "aaaa".
    pos += to.size();
  }
  return text;
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vexilo
