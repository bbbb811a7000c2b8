// Text, number and time helpers, and the file-name extension rule: pure functions, so
// every case is one row of a table.
#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bxapp.h"
#include "bxtext.h"

namespace vexilo {
namespace {

// StringToInt accepts only an optional sign followed by ASCII digits whose value fits in int32,
// and leading zeros are allowed. Anything else gives 0, so 0 is both a real result and the failure
// answer: "0" and "5s" both read as 0.
TEST(StringToInt, ReadsOnlyWholeDecimalIntegersInThe32BitRange) {
  const struct {
    std::string text;
    int32_t value;
  } cases[] = {
      {"42", 42},
      {"+7", 7},
      {"-3", -3},
      {"007", 7},
      {"0", 0},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"0002147483647", 2147483647},
      // Not a number, or not only a number.
      {"", 0},
      {" 5", 0},
      {"5 ", 0},
      {"5s", 0},
      {"1.5", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"1,000", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"--5", 0},
      {"\xd9\xa3", 0},  // ARABIC-INDIC DIGIT THREE
      // Outside the range: 0, not a clamped or wrapped value.
      {"2147483648", 0},
      {"-2147483649", 0},
      {"4294967296", 0},
      {"99999999999999999999999", 0},
  };
  // Quoting the text in the message keeps the empty and blank rows apart when one fails.
  for (const auto& c : cases) EXPECT_EQ(StringToInt(c.text), c.value) << "\"" << c.text << "\"";
}

// Hours are seconds / 3600 with no wrap at 24, and each part has at least two digits. For example,
// 90061 = 25·3600 + 60 + 1, which gives "25:01:01". Hours grow past two digits when needed, as in
// "100:00:00".
TEST(Sec2Time, PadsEachPartAndLeavesTheHoursUnbounded) {
  const struct {
    int64_t seconds;
    std::string text;
  } cases[] = {
      {0, "00:00:00"},       {59, "00:00:59"},        {60, "00:01:00"},          {3599, "00:59:59"},
      {3600, "01:00:00"},    {86399, "23:59:59"},     {90061, "25:01:01"},       {360000, "100:00:00"},
      {3600000, "1000:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sec2Time(c.seconds), c.text) << c.seconds;
}

TEST(IntToString, DecimalWithASignOnlyWhenNegative) {
  EXPECT_EQ(IntToString(-5), "-5");
  EXPECT_EQ(IntToString(0), "0");
  // The minimum values are the edge case where the magnitude cannot be negated within the same
  // type.
  EXPECT_EQ(IntToString(std::numeric_limits<int32_t>::min()), "-2147483648");
  EXPECT_EQ(Int64ToString(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Int64ToString(std::numeric_limits<int64_t>::max()), "9223372036854775807");
}

// Trimming removes only leading and trailing white space. A trailing space after a two-byte
// character is removed, and the character itself stays.
TEST(TrimSpaces, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f ", ""},
      {"  a b  ", "a b"},
      {"\na\n\nb\r\n", "a\n\nb"},
      {"\xc2\xa0x\xc2\x85", "x"},                        // NO-BREAK SPACE, NEXT LINE
      {"\xe3\x80\x80x\xe2\x80\xa8", "x"},                // IDEOGRAPHIC SPACE, LINE SEPARATOR
      {"\xe1\x9a\x80\xe2\x80\x80x\xe2\x80\x8a", "x"},    // OGHAM SPACE MARK, EN QUAD, HAIR SPACE
      {"\xe2\x80\xafx\xe2\x81\x9f\xe2\x80\xa9", "x"},    // NARROW NBSP, MEDIUM MATHEMATICAL SPACE, PARAGRAPH SEP.
      {"a\xc2\xa0 b", "a\xc2\xa0 b"},                    // inner white space stays
      // Not white space: zero width space, Mongolian vowel separator, information separators.
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},
      {"\xe1\xa0\x8ex", "\xe1\xa0\x8ex"},
      {"\x1cx\x1f", "\x1cx\x1f"},
      // A lone lead byte or a cut sequence is no white space either.
      {"x\xc2", "x\xc2"},
      {"\xe2\x80x", "\xe2\x80x"},
      {"\xc3\xa9 ", "\xc3\xa9"},
  };
  // PrintToString shows non-printable bytes in a failure message.
  for (const auto& c : cases) EXPECT_EQ(TrimSpaces(c.text), c.trimmed) << ::testing::PrintToString(c.text);
}

// The comparison is exact and case-sensitive, with no prefix match. An empty needle is found only
// when the list holds an empty string.
TEST(InArrayString, ComparesByteForByte) {
  const std::vector<std::string> list = {"open", "", "open_run"};
  const struct {
    std::string needle;
    bool found;
  } cases[] = {{"open", true}, {"Open", false}, {"", true}, {"open_", false}, {"open_run", true}, {"ope", false}};
  for (const auto& c : cases) EXPECT_EQ(InArrayString(c.needle, list), c.found) << c.needle;
  EXPECT_FALSE(InArrayString("", {}));
}

// Only the presence of the key matters: a key stored with an empty value still counts. Keys are
// case-sensitive.
TEST(ArrayKeyExists, TrueForAStoredKeyWhateverItsValue) {
  const std::map<std::string, std::string> map = {{"empty", ""}, {"full", "x"}};
  EXPECT_TRUE(ArrayKeyExists(map, "empty"));
  EXPECT_TRUE(ArrayKeyExists(map, "full"));
  EXPECT_FALSE(ArrayKeyExists(map, "never"));
  EXPECT_FALSE(ArrayKeyExists(map, "Full"));
}

// On a duplicate key the value from the second map wins. The result is a new map, and both inputs
// stay unchanged. Both int and string values are used.
TEST(MergeMaps, SecondWinsAndNeitherInputChanges) {
  const std::map<std::string, int> first = {{"a", 1}, {"b", 2}};
  const std::map<std::string, int> second = {{"b", 20}, {"c", 30}};
  EXPECT_EQ(MergeMaps(first, second), (std::map<std::string, int>{{"a", 1}, {"b", 20}, {"c", 30}}));
  EXPECT_EQ(first, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(second, (std::map<std::string, int>{{"b", 20}, {"c", 30}}));
  EXPECT_EQ(MergeMaps(std::map<std::string, std::string>{}, {{"k", ""}}), (std::map<std::string, std::string>{{"k", ""}}));
}

// Reading time() before and after the call brackets the result, so the test still passes if the
// second changes during TimeString.
TEST(TimeString, SecondsSinceTheEpochWithoutLeadingZeros) {
  const auto before = static_cast<long long>(std::time(nullptr));
  const std::string text = TimeString();
  const auto after = static_cast<long long>(std::time(nullptr));
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text[0], '0');
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
  EXPECT_GE(std::stoll(text), before);
  EXPECT_LE(std::stoll(text), after);
}

// Only the last path element counts. A dot in a directory name, a trailing slash or a trailing dot
// gives "". A leading dot gives the rest of the name, and letter case is kept.
TEST(GetFileExtension, TextAfterTheLastDotOfTheLastPathElement) {
  const struct {
    std::string path;
    std::string extension;
  } cases[] = {
      {"archive.tar.gz", "gz"},
      {"a/b.tar.gz", "gz"},
      {"/home/user/.hidden", "hidden"},
      {".profile", "profile"},
      {"static/img/logo.PNG", "PNG"},
      {"job.vexilo", "vexilo"},
      {"/a.b/c", ""},
      {"dir.d/file", ""},
      {"name.", ""},
      {"noextension", ""},
      {"a.b/", ""},
      {"", ""},
      {".", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFileExtension(c.path), c.extension) << c.path;
}

TEST(HtmlEscape, EscapesTheFiveCharactersInOnePass) {
  EXPECT_EQ(HtmlEscape("&'<>\""), "&amp;&#39;&lt;&gt;&#34;");
  // Escaping is applied once to the input: an existing entity is escaped again, not recognised.
  // Multi-byte characters pass through unchanged.
  EXPECT_EQ(HtmlEscape("&amp;"), "&amp;amp;");
  EXPECT_EQ(HtmlEscape("plain \xc3\xa9"), "plain \xc3\xa9");
}

}  // namespace
}  // namespace vexilo
