// The result text of a print job, telling a Base64 PDF from raw printer data, and the
// names of job files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "bxconfig.h"
#include "bxprint.h"

namespace vexilo {
namespace {

// Sets the process-wide language for one test and puts the old one back.
class LanguageScope {
 public:
  // The old "lang" value is read before the new one is set, and the destructor writes it back.
  // Copying is deleted, so the value is restored exactly once.
  explicit LanguageScope(const std::string& lang) : saved_(GetValue("lang")) { SetValue("lang", lang); }
  ~LanguageScope() { SetValue("lang", saved_); }
  LanguageScope(const LanguageScope&) = delete;
  LanguageScope& operator=(const LanguageScope&) = delete;

 private:
  std::string saved_;
};

// Standard Base64 with padding, written here so the decoder is checked against an
// encoder that is not its own.
std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full group of three bytes forms a 24-bit number that splits into four 6-bit indices. For
  // example, "Man" is 0x4D616E, which gives "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  // One leftover byte gives two characters plus "==" ("M" gives "TQ=="); two leftover bytes give
  // three characters plus "=". With no leftover, nothing is added.
  if (i + 1 == bytes.size()) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

// Cuts the text into pieces of width characters, with line_break between them and none at the end.
// For example, ("abcdef", 4, "\n") gives "abcd\nef", and an empty text gives "".
std::string BreakLines(const std::string& text, size_t width, const std::string& line_break) {
  std::string out;
  for (size_t at = 0; at < text.size(); at += width) {
    if (at > 0) out += line_break;
    out += text.substr(at, width);
  }
  return out;
}

// Takes the text by value and returns the changed copy, so callers can nest calls as the URL-safe
// case does.
std::string Replace(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

struct OutputCase {
  const char* lang;
  const char* status;
  const char* format;
  std::string message;
  std::string expected;
};

TEST(GetPrintOutput, StatusesFormatsAndLanguages) {
  const std::vector<OutputCase> cases = {
      {"en_US", "success", "json", "Sent to printer: Label", R"({"message":"Sent to printer: Label","status":"success"})"},
      {"en_US", "success", "html", "Sent to printer: Label", "Sent to printer: Label"},
      {"en_US", "success", "json", "", R"({"message":"","status":"success"})"},
      {"en_US", "success", "html", "", ""},
      // The message passed in counts for "success" only.
      {"en_US", "error", "json", "lpr said no", R"({"message":"Could not reach printer","status":"error"})"},
      {"en_US", "error", "html", "lpr said no", "Could not reach printer"},
      {"en_US", "no_data", "json", "x", R"({"message":"No data to print","status":"error"})"},
      {"en_US", "no_data", "html", "x", "No data to print"},
      {"en_US", "no_printer", "json", "", R"({"message":"No printer selected","status":"error"})"},
      {"en_US", "no_printer", "html", "", "No printer selected"},
      // Statuses outside the table, lower case compared exactly.
      {"en_US", "done", "json", "Sent", R"({"message":"","status":""})"},
      {"en_US", "done", "html", "Sent", ""},
      {"en_US", "SUCCESS", "json", "Sent", R"({"message":"","status":""})"},
      {"en_US", "", "json", "", R"({"message":"","status":""})"},
      // Only "json" in lower case selects JSON.
      {"en_US", "no_data", "JSON", "", "No data to print"},
      {"en_US", "no_data", "Json", "", "No data to print"},
      {"en_US", "no_data", "", "", "No data to print"},
      {"en_US", "no_data", "text", "", "No data to print"},
      // Characters that JSON text written by the agent escapes; plain text keeps them.
      {"en_US", "success", "json", "Sent to printer: Lab&Co",
       R"({"message":"Sent to printer: Lab\u0026Co","status":"success"})"},
      {"en_US", "success", "html", "Sent to printer: Lab&Co", "Sent to printer: Lab&Co"},
      {"en_US", "success", "json", "<b>\"x\"</b>", R"({"message":"\u003cb\u003e\"x\"\u003c/b\u003e","status":"success"})"},
      {"en_US", "success", "json", "a\xE2\x80\xA8" "b\xE2\x80\xA9", R"({"message":"a\u2028b\u2029","status":"success"})"},
      {"en_US", "success", "json", "tab\tline\n", R"({"message":"tab\tline\n","status":"success"})"},
      {"en_US", "success", "json", "Impressão", R"({"message":"Impressão","status":"success"})"},
      {"en_US", "success", "json", "bad \xFF byte", "{\"message\":\"bad \xEF\xBF\xBD byte\",\"status\":\"success\"}"},
      {"en_US", "success", "html", "bad \xFF byte", "bad \xFF byte"},
      // Brazilian Portuguese.
      {"pt_BR", "success", "json", "Enviado para a impressora: Label",
       R"({"message":"Enviado para a impressora: Label","status":"success"})"},
      {"pt_BR", "error", "json", "", R"({"message":"Impressora não respondeu","status":"error"})"},
      {"pt_BR", "error", "html", "", "Impressora não respondeu"},
      {"pt_BR", "no_data", "json", "", R"({"message":"Nenhum dado para imprimir","status":"error"})"},
      {"pt_BR", "no_data", "html", "", "Nenhum dado para imprimir"},
      {"pt_BR", "no_printer", "json", "", R"({"message":"Nenhuma impressora selecionada","status":"error"})"},
      {"pt_BR", "no_printer", "html", "", "Nenhuma impressora selecionada"},
      {"pt_BR", "other", "json", "", R"({"message":"","status":""})"},
      // A language outside the two keeps the English texts.
      {"", "no_printer", "html", "", "No printer selected"},
      {"fr_FR", "error", "json", "", R"({"message":"Could not reach printer","status":"error"})"},
      {"pt_br", "no_data", "html", "", "No data to print"},
  };
  // A new scope for each case restores the language at the end of every iteration, so one case's
  // language never carries over into the next.
  for (const auto& c : cases) {
    LanguageScope lang(c.lang);
    EXPECT_EQ(GetPrintOutput(c.status, c.format, c.message), c.expected)
        << "lang=" << c.lang << " status=" << c.status << " format=" << c.format << " message=" << c.message;
  }
}

// Only the leading "%PDF-" signature and the bytes as a whole matter here; the text is encoded to
// Base64 and expected back unchanged.
std::string SmallPdf() {
  return "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

struct DecodeCase {
  const char* name;
  std::string data;
  bool pdf;
  std::string bytes;  // the decoded PDF when pdf is true
};

TEST(DecodePdf, TellsBase64PdfFromEverythingElse) {
  const std::string pdf = SmallPdf();
  const std::string b64 = Base64(pdf);
  // Bytes whose Base64 holds "+" and "/", the two characters the URL-safe alphabet replaces.
  const std::string binary_pdf = "%PDF-\xFB\xFF\xBF\xFE\xEF\xFF";
  const std::string binary_b64 = Base64(binary_pdf);
  ASSERT_NE(binary_b64.find('+'), std::string::npos);
  ASSERT_NE(binary_b64.find('/'), std::string::npos);
  // 10 bytes are three full groups plus one leftover byte (10 mod 3 = 1), which is why the
  // encoding ends in "==".
  const std::string odd_pdf = "%PDF-1.7 a";  // ten bytes: the Base64 text ends in "=="
  ASSERT_EQ(Base64(odd_pdf).substr(Base64(odd_pdf).size() - 2), "==");

  // Accepted input: CR and LF line breaks in any mix and anywhere, even between the padding
  // characters or before the text. Rejected input: blanks or tabs, the URL-safe alphabet, missing
  // padding, data after the padding, a data URL prefix, raw bytes, and any decoded start other
  // than exactly "%PDF-".
  const std::vector<DecodeCase> cases = {
      {"one line", b64, true, pdf},
      {"lines of 76 with CR LF", BreakLines(b64, 76, "\r\n"), true, pdf},
      {"lines of 76 with LF", BreakLines(b64, 76, "\n"), true, pdf},
      {"lines of 64 with CR", BreakLines(b64, 64, "\r"), true, pdf},
      {"final CR LF", b64 + "\r\n", true, pdf},
      {"signature alone", Base64("%PDF-"), true, "%PDF-"},
      {"bytes with + and /", binary_b64, true, binary_pdf},
      {"two padding characters", Base64(odd_pdf), true, odd_pdf},
      {"CR LF between the padding characters",
       Base64(odd_pdf).substr(0, Base64(odd_pdf).size() - 1) + "\r\n=", true, odd_pdf},
      {"empty lines between lines", BreakLines(b64, 76, "\r\n\r\n\n"), true, pdf},
      {"line breaks before the text", "\r\n\n" + b64, true, pdf},
      {"empty", "", false, ""},
      {"raw label program", "^XA^FO50,50^FDHello^FS^XZ", false, ""},
      {"PDF bytes as they are", pdf, false, ""},
      {"Base64 of a label program", Base64("^XA^FDHello^FS^XZ"), false, ""},
      {"Base64 of a signature without dash", Base64("%PDF1.4"), false, ""},
      {"Base64 of a lower-case signature", Base64("%pdf-1.4"), false, ""},
      {"Base64 of a PDF after a blank", Base64(" %PDF-1.4"), false, ""},
      {"data URL prefix", "data:application/pdf;base64," + b64, false, ""},
      {"padding left out", Base64(odd_pdf).substr(0, Base64(odd_pdf).size() - 2), false, ""},
      {"URL-safe alphabet", Replace(Replace(binary_b64, '+', '-'), '/', '_'), false, ""},
      {"blanks between lines", BreakLines(b64, 76, " "), false, ""},
      {"tabs between lines", BreakLines(b64, 76, "\t"), false, ""},
      {"text after the padding", Base64(odd_pdf) + "QUFB", false, ""},
      {"one character cut off", b64.substr(0, b64.size() - 1), false, ""},
  };
  for (const auto& c : cases) {
    // The output is preset so that a successful decode is seen to replace it; after a false result
    // the output is not checked.
    std::string decoded = "untouched";
    EXPECT_EQ(DecodePdf(c.data, decoded), c.pdf) << c.name;
    if (c.pdf) {
      // EXPECT_TRUE on == keeps a failure from printing the binary bytes.
      EXPECT_TRUE(decoded == c.bytes) << c.name;
    }
  }
}

TEST(JobFileName, DrawsFourDigitNumbersFrom1111To9998) {
  // Groups: the seconds stamp, the drawn number, and the extension chosen by the pdf flag.
  const std::regex pattern(R"(print_(\d+)_(\d+)\.(txt|pdf))");
  const auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The starting values lie outside the valid 1111 to 9998 range on the far side, so the first
  // draw sets both.
  int lowest = 10000;
  int highest = 0;
  // Every stamp must fall between this time, taken before the loop, and the time read just after
  // the name is made.
  const long long before = seconds();
  for (int i = 0; i < 20000; ++i) {
    const bool pdf = i % 2 == 0;
    const std::string name = JobFileName(pdf);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(name, match, pattern)) << name;
    EXPECT_EQ(match[3].str(), pdf ? "pdf" : "txt") << name;
    ASSERT_EQ(match[2].length(), 4) << name;
    const int n = std::stoi(match[2].str());
    ASSERT_GE(n, 1111) << name;
    ASSERT_LE(n, 9998) << name;
    lowest = std::min(lowest, n);
    highest = std::max(highest, n);
    const long long stamp = std::stoll(match[1].str());
    ASSERT_GE(stamp, before) << name;
    ASSERT_LE(stamp, seconds()) << name;
  }
  // 20000 uniform draws over 8888 numbers come this close to both ends except with a
  // chance far below one in a million.
  EXPECT_LT(lowest, 1111 + 20);
  // The 20 numbers at each end have a chance of 20/8888 per draw, so missing them in all 20000
  // draws has a probability of about e^-45.
  EXPECT_GT(highest, 9998 - 20);
}

}  // namespace
}  // namespace vexilo
