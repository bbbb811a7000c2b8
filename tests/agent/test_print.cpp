// Print jobs end to end: the real agent, real HTTP over loopback and a private CUPS
// scheduler whose queues keep every job they receive as a file.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace vexilo::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Joins the pairs as an application/x-www-form-urlencoded body, escaping names and values so that
// bytes such as '&', '=', '+', '%' or NUL reach the agent unchanged; an empty list gives an empty
// body.
std::string Form(const Fields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += "&";
    body += UrlEncode(name) + "=" + UrlEncode(value);
  }
  return body;
}

// Standard Base64 with '=' padding, built by shifting each byte into an accumulator and emitting 6
// bits whenever at least 6 are waiting. For "x" (120): after 8 bits one character comes from
// 120>>2 = 30 ('e'), 2 bits remain, the tail gives (120<<4)&63 = 0 ('A'), and padding makes
// "eA==".
std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Only the low count bits matter; older bits are shifted out of reach by the mask, and unsigned
  // overflow wraps harmlessly.
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = bits << 8 | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  // Leftover 2 or 4 bits are padded with zero bits on the right to fill one last character.
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// The way mail and many encoders write Base64: lines of 76 characters ending in CR LF.
std::string MimeLines(const std::string& base64) {
  std::string out;
  // Every line, the last one included, ends in CR LF; 100 characters give a line of 76 and one of
  // 24.
  for (size_t at = 0; at < base64.size(); at += 76) out += base64.substr(at, 76) + "\r\n";
  return out;
}

// A one-page PDF with a correct cross-reference table, so the filters take it as it is.
std::string SmallPdf() {
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << >> >>",
      "<< /Length 23 >>\nstream\n0 0 1 rg 10 10 50 50 re f\nendstream",
  };
  // The header is 15 bytes long, so the first object starts at offset 15.
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Each offset is taken before the object is appended, which is where the xref entry must
    // point.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // The table has one entry more than there are objects, because entry 0 is the required free
  // entry.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    const std::string number = std::to_string(offset);
    // Offsets are zero-padded to ten digits, so 15 becomes "0000000015 00000 n \n", keeping every
    // entry the same length.
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  // startxref gives the byte position of the "xref" keyword, recorded before the table was
  // written.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Names of the job files in a folder, sorted.
std::vector<std::string> JobFiles(const std::string& dir) {
  std::vector<std::string> names;
  // With the error_code overload a missing or unreadable folder yields an empty list instead of
  // throwing.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 tests for the "print_" prefix only.
    if (name.rfind("print_", 0) == 0) names.push_back(name);
  }
  // Sorting lets callers compare lists directly and feed them to std::set_difference.
  std::sort(names.begin(), names.end());
  return names;
}

nlohmann::json Preferences(const Agent& agent) {
  // Parsing without exceptions returns a discarded value for a missing or malformed file, which
  // is_object rejects, so callers always get an object.
  const auto prefs = nlohmann::json::parse(ReadFile(agent.user_dir() + "/preferences.txt"), nullptr, false);
  return prefs.is_object() ? prefs : nlohmann::json::object();
}

std::string Preference(const Agent& agent, const std::string& key) {
  const auto prefs = Preferences(agent);
  // Returns "" both when the key is absent and when its value is not a string.
  return prefs.contains(key) && prefs[key].is_string() ? prefs[key].get<std::string>() : "";
}

// Replaces the preferences of a running agent; it reads the file at each use.
void SetPreferences(const Agent& agent, nlohmann::json prefs) {
  // The whole file is replaced, so the port entry is written again, as a string, from the agent's
  // own port.
  prefs["port"] = std::to_string(agent.port());
  WriteFile(agent.user_dir() + "/preferences.txt", prefs.dump());
}

long long UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Searches PATH the way a shell would, falling back to "/usr/bin:/bin" when PATH is unset, and
// returns "" when no executable of that name is found.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // Using <= lets a trailing empty entry be tried. With "/usr/bin:/bin" the candidates are
  // "/usr/bin/name" (end 8) and "/bin/name" (end 13), then start becomes 14 and the loop stops.
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// A folder holding an lpr shim from tests/shims, to put in front of PATH.
std::string ShimPath(const TempDir& bin, const std::string& shim) {
  // The shim is written as an executable named lpr, so it is found before any real lpr once this
  // folder leads PATH.
  WriteFile(bin.path() + "/lpr", ReadFile(std::string(VEXILO_SOURCE_DIR) + "/tests/shims/" + shim), 0755);
  const char* path = std::getenv("PATH");
  return bin.path() + ":" + (path ? path : "/usr/bin:/bin");
}

class PrintJobs : public ::testing::Test {
 protected:
  // Every test needs its own running scheduler; without it nothing below can give a meaningful
  // result.
  void SetUp() override { ASSERT_TRUE(cups_.ok()); }

  // The agent gets the scheduler's environment, so the CUPS tools it runs talk to the private
  // scheduler; the preferences text is passed on as given.
  Agent::Options Options(bool dev_mode = false, std::string preferences = "") const {
    Agent::Options options;
    options.env = cups_.Env();
    options.dev_mode = dev_mode;
    options.preferences_json = std::move(preferences);
    return options;
  }

  static HttpResult Post(const Agent& agent, const std::string& path, const Fields& fields) {
    return HttpPostForm(agent.Url(path), Form(fields));
  }

  // One private scheduler per test, so queues and job counts never carry over between tests.
  PrivateCups cups_;
};

TEST_F(PrintJobs, RawDataArrivesByteForByte) {
  // A raw queue hands jobs over unfiltered, so each stored job can be compared byte for byte with
  // what was posted.
  cups_.AddRawQueue("RAWQ");
  Agent agent(Options());
  std::string every_byte;
  // All 256 byte values, NUL and the bytes above 127 included, test both the form encoding and the
  // print path.
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  // The split literal "\x1b@\x1b" "a..." stops the hex escape from swallowing the 'a'; the
  // explicit length keeps the NUL bytes a plain C string would cut off.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"label program", "^XA\r\n^FO50,50^ADN,36,20^FDVexilo^FS\r\n^XZ\r\n"},
      {"receipt with control bytes", std::string("\x1b@\x1b" "a\x01Total: 10,00\n\x1dV\x00", 22)},
      {"UTF-8 text", "Impressão de teste — Olá ✓\n"},
      {"every byte value", every_byte},
      {"form characters", "a=1&b=2+3%20 ?x#y"},
      {"looks like Base64 but is not", "QUJD RA=="},
      {"a single character", "x"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, data] = cases[i];
    // Each case is posted to the same queue, so after case i the queue holds i+1 jobs and the
    // newest is at index i.
    const auto answer = Post(agent, "/print", {{"data", data}, {"printer", "RAWQ"}});
    EXPECT_EQ(answer.status, 200) << name;
    EXPECT_EQ(answer.body, "Sent to printer: RAWQ") << name;
    const auto jobs = cups_.Jobs("RAWQ", i + 1);
    ASSERT_EQ(jobs.size(), i + 1) << name;
    // Comparing sizes first gives a readable message when bytes are lost or added; the full
    // comparison below prints the stored job through PrintToString.
    EXPECT_EQ(jobs[i].size(), data.size()) << name;
    EXPECT_TRUE(jobs[i] == data) << name << ": " << testing::PrintToString(jobs[i]);
  }
  // Outside development mode no job file stays behind.
  EXPECT_EQ(JobFiles(agent.user_dir()), std::vector<std::string>{});
}

TEST_F(PrintJobs, Base64PdfIsPrintedAsPdf) {
  cups_.AddPdfQueue("PDFQ");
  // Development mode keeps job files, so the decoded document can be checked on disk.
  Agent agent(Options(/*dev_mode=*/true));
  const std::string pdf = SmallPdf();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"one line", Base64(pdf)},
      {"lines of 76 characters with CR LF", MimeLines(Base64(pdf))},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, data] = cases[i];
    // The file list is taken before and after each post; the set difference of the two sorted
    // lists is exactly the file this job added.
    const auto before = JobFiles(agent.user_dir());
    const auto answer = Post(agent, "/api/print", {{"data", data}, {"printer", "PDFQ"}});
    // A Base64 PDF is decoded, not sent as text; both one-line and CR LF wrapped Base64 must be
    // recognised.
    EXPECT_EQ(answer.body, R"({"message":"Sent to printer: PDFQ","status":"success"})") << name;

    // The job file holds the decoded document.
    const auto after = JobFiles(agent.user_dir());
    ASSERT_EQ(after.size(), before.size() + 1) << name;
    std::vector<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u) << name;
    EXPECT_TRUE(added[0].size() > 4 && added[0].substr(added[0].size() - 4) == ".pdf") << added[0];
    EXPECT_TRUE(ReadFile(agent.user_dir() + "/" + added[0]) == pdf) << name;

    // It went through the queue's filters, not raw: the printer gets it wrapped for itself.
    const auto jobs = cups_.Jobs("PDFQ", i + 1);
    ASSERT_EQ(jobs.size(), i + 1) << name;
    // The printer's output must contain a PDF header, at the start or after a newline, yet differ
    // from the original, showing the queue's filters processed it.
    EXPECT_TRUE(jobs[i].rfind("%PDF-", 0) == 0 || jobs[i].find("\n%PDF-") != std::string::npos) << name;
    EXPECT_FALSE(jobs[i] == pdf) << name << ": the document reached the printer unfiltered";
  }
}

// Data that is not the Base64 of a PDF, or is wrapped in any other form, is neither decoded nor
// converted: it is saved as .txt and printed exactly as posted.
TEST_F(PrintJobs, TextThatIsNoBase64PdfIsPrintedRawAsText) {
  cups_.AddRawQueue("RAWQ");
  Agent agent(Options(/*dev_mode=*/true));
  const std::string label = "^XA^FO20,20^FDBase64 label^FS^XZ";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"Base64 of a label program", Base64(label)},
      {"Base64 of a label program in lines", MimeLines(Base64(label + label + label))},
      {"data URL of a PDF", "data:application/pdf;base64," + Base64(SmallPdf())},
      {"PDF bytes themselves", SmallPdf()},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, data] = cases[i];
    const auto before = JobFiles(agent.user_dir());
    const auto answer = Post(agent, "/print", {{"data", data}, {"printer", "RAWQ"}});
    EXPECT_EQ(answer.body, "Sent to printer: RAWQ") << name;
    const auto after = JobFiles(agent.user_dir());
    std::vector<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u) << name;
    EXPECT_TRUE(added[0].size() > 4 && added[0].substr(added[0].size() - 4) == ".txt") << added[0];
    EXPECT_TRUE(ReadFile(agent.user_dir() + "/" + added[0]) == data) << name;
    const auto jobs = cups_.Jobs("RAWQ", i + 1);
    ASSERT_EQ(jobs.size(), i + 1) << name;
    // Only the first 80 bytes are printed on failure, since these jobs can be long and binary.
    EXPECT_TRUE(jobs[i] == data) << name << ": " << testing::PrintToString(jobs[i].substr(0, 80));
  }
}

TEST_F(PrintJobs, JobFilesStayInDevelopmentModeOnly) {
  cups_.AddRawQueue("RAWQ");
  // File names carry Unix seconds and a four-digit number, e.g. print_1700000000_4821.txt.
  const std::regex pattern(R"(print_(\d+)_(\d{4})\.txt)");
  // The same jobs are sent once with development mode and once without; only the first run may
  // leave files.
  for (const bool dev_mode : {true, false}) {
    SCOPED_TRACE(dev_mode ? "development mode" : "production");
    Agent agent(Options(dev_mode));
    // Taken before and after the posts, so every timestamp in a file name must fall within this
    // window.
    const long long start = UnixSeconds();
    const std::vector<std::string> data = {"first job\n", "second job\n", "third job\n"};
    for (const auto& text : data) {
      EXPECT_EQ(Post(agent, "/print", {{"data", text}, {"printer", "RAWQ"}}).body, "Sent to printer: RAWQ");
    }
    const long long end = UnixSeconds();
    const auto files = JobFiles(agent.user_dir());
    if (!dev_mode) {
      EXPECT_EQ(files, std::vector<std::string>{});
      // Production mode is fully checked by the empty list; the name checks below apply to
      // development mode only.
      continue;
    }
    ASSERT_EQ(files.size(), data.size());
    std::vector<std::string> contents;
    for (const auto& name : files) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(name, match, pattern)) << name;
      const long long seconds = std::stoll(match[1].str());
      const int number = std::stoi(match[2].str());
      EXPECT_GE(seconds, start) << name;
      EXPECT_LE(seconds, end) << name;
      // The number must be four digits between 1111 and 9998.
      EXPECT_GE(number, 1111) << name;
      EXPECT_LE(number, 9998) << name;
      contents.push_back(ReadFile(agent.user_dir() + "/" + name));
    }
    // Files sort by time and then by the number, which need not follow the sending order, so
    // contents are compared as sorted sets.
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, data);
  }
}

TEST_F(PrintJobs, UnknownQueueAnswersErrorAndLeavesNoJobFile) {
  cups_.AddRawQueue("RAWQ");
  // last_printer starts as RAWQ so the test can show that failed jobs leave it alone.
  Agent agent(Options(false, R"("last_printer":"RAWQ")"));
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/print", "NoSuchQueue", "Could not reach printer"},
      {"/api/print", "NoSuchQueue", R"({"message":"Could not reach printer","status":"error"})"},
      {"/print", "RAWQ-missing", "Could not reach printer"},
  };
  for (const auto& [path, printer, expected] : cases) {
    const auto answer = Post(agent, path, {{"data", "lost job"}, {"printer", printer}});
    // Errors are reported in the body; the HTTP status stays 200.
    EXPECT_EQ(answer.status, 200) << path << " " << printer;
    EXPECT_EQ(answer.body, expected) << path << " " << printer;
    EXPECT_EQ(JobFiles(agent.user_dir()), std::vector<std::string>{}) << path << " " << printer;
  }
  EXPECT_EQ(Preference(agent, "last_printer"), "RAWQ");
  // No case reached RAWQ, not even the one whose name starts with RAWQ.
  EXPECT_EQ(cups_.JobCount("RAWQ"), 0u);
}

// What lpr makes of the queue decides the answer: a queue that takes the job while it is
// disabled holds it; a queue that rejects jobs fails like one that does not exist.
TEST_F(PrintJobs, QueueStatesDecideTheAnswer) {
  cups_.AddDisabledQueue("OFFQ");
  cups_.AddRawQueue("SHUTQ");
  // cupsreject makes SHUTQ refuse new jobs; the test cannot go on if this fails.
  ASSERT_EQ(RunProcess({"cupsreject", "SHUTQ"}, cups_.Env()).exit_code, 0);
  Agent agent(Options());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"OFFQ", R"({"message":"Sent to printer: OFFQ","status":"success"})"},
      {"SHUTQ", R"({"message":"Could not reach printer","status":"error"})"},
  };
  for (const auto& [queue, expected] : cases) {
    EXPECT_EQ(Post(agent, "/api/print", {{"data", "held"}, {"printer", queue}}).body, expected) << queue;
  }
  // The disabled queue accepted the job, so it counts as a success and is remembered; the rejected
  // one is not.
  EXPECT_EQ(Preference(agent, "last_printer"), "OFFQ");
  // Waiting half a second and getting nothing shows the disabled queue holds the job instead of
  // printing it.
  EXPECT_TRUE(cups_.Jobs("OFFQ", 1, std::chrono::milliseconds(500)).empty());
  EXPECT_EQ(cups_.JobCount("SHUTQ"), 0u);
  // lpstat -o lists held jobs by id, written as the queue name, a dash and a number.
  const auto queued = RunProcess({"lpstat", "-o", "OFFQ"}, cups_.Env());
  EXPECT_NE(queued.out.find("OFFQ-"), std::string::npos) << queued.out << queued.err;
}

// One row of the printer-choice table: the preferences to install, the form fields, the expected
// body, and the queue expected to receive the data.
struct ChoiceCase {
  const char* name;
  nlohmann::json preferences;
  std::string printer;
  std::string data;
  std::string answer;
  std::string queue;  // where the job lands; empty when nothing is printed
};

TEST_F(PrintJobs, PrinterChoiceAndMissingInput) {
  cups_.AddRawQueue("LABELQ");
  cups_.AddRawQueue("OFFICEQ");
  // Two queues let the test tell a named printer from the default one.
  Agent agent(Options());
  const std::vector<ChoiceCase> cases = {
      {"named printer", {{"default_printer", "OFFICEQ"}}, "LABELQ", "a", "Sent to printer: LABELQ", "LABELQ"},
      {"default printer", {{"default_printer", "OFFICEQ"}}, "", "b", "Sent to printer: OFFICEQ", "OFFICEQ"},
      {"last printer keyword",
       {{"default_printer", "OFFICEQ"}, {"last_printer", "LABELQ"}},
       "last_printer",
       "c",
       "Sent to printer: LABELQ",
       "LABELQ"},
      {"last printer keyword, none stored", {{"default_printer", "OFFICEQ"}}, "last_printer", "d",
       "No printer selected", ""},
      {"no printer, no default", nlohmann::json::object(), "", "e", "No printer selected", ""},
      {"no data, no printer", nlohmann::json::object(), "", "", "No data to print", ""},
      {"no data, named printer", nlohmann::json::object(), "LABELQ", "", "No data to print", ""},
      {"no data, default printer", {{"default_printer", "OFFICEQ"}}, "", "", "No data to print", ""},
  };
  // Jobs expected so far per queue, since each queue accumulates jobs across cases.
  std::map<std::string, std::vector<std::string>> expected_jobs;
  for (const auto& c : cases) {
    // Each case replaces the whole preferences file, so a last_printer from an earlier case
    // survives only if the case lists it.
    SetPreferences(agent, c.preferences);
    // Read after installing this case's preferences, so "unchanged" means unchanged from what this
    // case set up.
    const std::string last_before = Preference(agent, "last_printer");
    EXPECT_EQ(Post(agent, "/print", {{"data", c.data}, {"printer", c.printer}}).body, c.answer) << c.name;
    if (!c.queue.empty()) {
      expected_jobs[c.queue].push_back(c.data);
      // Asks for as many jobs as this queue should now hold; e.g. after "last printer keyword"
      // LABELQ holds "a" and "c".
      const auto jobs = cups_.Jobs(c.queue, expected_jobs[c.queue].size());
      EXPECT_EQ(jobs, expected_jobs[c.queue]) << c.name;
      // The printer that took the job is remembered, and /print/list marks it.
      EXPECT_EQ(Preference(agent, "last_printer"), c.queue) << c.name;
      const std::string list = HttpGet(agent.Url("/print/list")).body;
      // The list marks the remembered printer with selected "1".
      EXPECT_NE(list.find(R"({"name":")" + c.queue + R"(","selected":"1")"), std::string::npos) << list;
    } else {
      // Nothing was printed, so last_printer must keep its value from before the request.
      EXPECT_EQ(Preference(agent, "last_printer"), last_before) << c.name;
    }
  }
  // A final count per queue catches any job that landed where no case expected it: two on LABELQ,
  // one on OFFICEQ.
  for (const char* queue : {"LABELQ", "OFFICEQ"}) {
    EXPECT_EQ(cups_.JobCount(queue), expected_jobs[queue].size()) << queue;
  }
  EXPECT_EQ(JobFiles(agent.user_dir()), std::vector<std::string>{});
}

TEST_F(PrintJobs, AnswersInBothLanguages) {
  cups_.AddRawQueue("RAWQ");
  // One request with its expected body in each language.
  struct Case {
    std::string path;
    Fields fields;
    std::string english;
    std::string portuguese;
  };
  const std::vector<Case> cases = {
      {"/print", {{"data", "x"}, {"printer", "RAWQ"}}, "Sent to printer: RAWQ", "Enviado para a impressora: RAWQ"},
      {"/api/print",
       {{"data", "x"}, {"printer", "RAWQ"}},
       R"({"message":"Sent to printer: RAWQ","status":"success"})",
       R"({"message":"Enviado para a impressora: RAWQ","status":"success"})"},
      {"/print", {{"data", "x"}, {"printer", "NoSuchQueue"}}, "Could not reach printer", "Impressora não respondeu"},
      {"/api/print",
       {{"data", "x"}, {"printer", "NoSuchQueue"}},
       R"({"message":"Could not reach printer","status":"error"})",
       R"({"message":"Impressora não respondeu","status":"error"})"},
      {"/print", {{"printer", "RAWQ"}}, "No data to print", "Nenhum dado para imprimir"},
      {"/api/print",
       {{"printer", "RAWQ"}},
       R"({"message":"No data to print","status":"error"})",
       R"({"message":"Nenhum dado para imprimir","status":"error"})"},
      {"/api/print", {}, R"({"message":"No data to print","status":"error"})",
       R"({"message":"Nenhum dado para imprimir","status":"error"})"},
      {"/print", {{"data", "x"}}, "No printer selected", "Nenhuma impressora selecionada"},
      {"/api/print",
       {{"data", "x"}, {"printer", ""}},
       R"({"message":"No printer selected","status":"error"})",
       R"({"message":"Nenhuma impressora selecionada","status":"error"})"},
      // The module decides the format, as written: only "api" in lower case answers JSON.
      {"/print/index", {{"data", "x"}}, "No printer selected", "Nenhuma impressora selecionada"},
      {"/API/print", {{"data", "x"}}, "No printer selected", "Nenhuma impressora selecionada"},
  };
  // The same requests go to one agent set to en_US and one set to pt_BR; only the wording differs,
  // not the status or the JSON shape.
  for (const bool portuguese : {false, true}) {
    Agent agent(Options(false, portuguese ? R"("lang":"pt_BR")" : R"("lang":"en_US")"));
    for (const auto& c : cases) {
      const auto answer = Post(agent, c.path, c.fields);
      EXPECT_EQ(answer.status, 200) << c.path << " " << Form(c.fields);
      EXPECT_EQ(answer.body, portuguese ? c.portuguese : c.english) << c.path << " " << Form(c.fields);
      // The cross-origin header comes with every answer, errors included.
      EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), "*") << c.path;
    }
  }
}

TEST_F(PrintJobs, PreflightAnswersEmptyWithCrossOriginHeaders) {
  cups_.AddRawQueue("RAWQ");
  Agent agent(Options());
  // The query carries everything that would print or refresh, so any side effect would show.
  const std::string query = "?" + Form({{"data", "must not print"}, {"printer", "RAWQ"}, {"refresh", "1"}});
  const std::vector<std::string> headers = {"Origin: https://shop.example", "Access-Control-Request-Method: POST",
                                            "Access-Control-Request-Headers: content-type"};
  // Both spellings of the method are sent, and every path gets the same empty answer.
  for (const std::string method : {"OPTIONS", "options"}) {
    for (const std::string path : {"/print", "/print/index", "/api/print", "/print/list", "/api/printers",
                                   "/print/status"}) {
      // The request body is empty; only the preflight headers go with it.
      const auto answer = HttpRequest(method, agent.Url(path + query), "", headers);
      EXPECT_EQ(answer.status, 200) << method << " " << path;
      EXPECT_EQ(answer.body, "") << method << " " << path;
      EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), "*") << method << " " << path;
      EXPECT_EQ(answer.Header("Access-Control-Allow-Methods"), "OPTIONS, GET, POST") << method << " " << path;
      EXPECT_NE(answer.Header("Access-Control-Allow-Headers").find("Content-Type"), std::string::npos)
          << method << " " << path;
    }
  }
  // A preflight neither prints nor refreshes the list.
  EXPECT_EQ(agent.Stdout().find("Print on"), std::string::npos) << agent.Stdout();
  EXPECT_EQ(agent.Stdout().find("Refresh printers requested"), std::string::npos) << agent.Stdout();
  EXPECT_FALSE(PathExists(agent.user_dir() + "/printers.json"));
  EXPECT_TRUE(cups_.Jobs("RAWQ", 1, std::chrono::milliseconds(500)).empty());
}

TEST_F(PrintJobs, GetWithQueryPrintsLikePost) {
  cups_.AddRawQueue("RAWQ");
  Agent agent(Options());
  // The '&' in the data only survives if both the body and the query string are decoded the same
  // way.
  const std::string data = "^XA^FDquery & form^FS^XZ\r\n";
  const Fields fields = {{"data", data}, {"printer", "RAWQ"}};
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"/print", "Sent to printer: RAWQ"},
      {"/api/print", R"({"message":"Sent to printer: RAWQ","status":"success"})"},
  };
  // Each path sends the job twice, by POST and by GET, so the queue grows by two each round.
  size_t count = 0;
  for (const auto& [path, expected] : paths) {
    const auto posted = Post(agent, path, fields);
    const auto got = HttpGet(agent.Url(path + "?" + Form(fields)));
    EXPECT_EQ(posted.body, expected) << path;
    EXPECT_EQ(got.body, posted.body) << path;
    count += 2;
    const auto jobs = cups_.Jobs("RAWQ", count);
    ASSERT_EQ(jobs.size(), count) << path;
    // The last two jobs are the ones just sent, both with the same data.
    EXPECT_EQ(jobs[count - 2], data) << path;
    EXPECT_EQ(jobs[count - 1], data) << path;
  }
}

TEST_F(PrintJobs, SelfUpdateDataRedirectsWithoutPrinting) {
  cups_.AddRawQueue("RAWQ");
  // A default printer is set so the request would otherwise print.
  Agent agent(Options(false, R"("default_printer":"RAWQ")"));
  for (const std::string path : {"/print", "/api/print"}) {
    // The data "selfupdate" answers with a redirect instead of printing, on both paths.
    const auto answer = Post(agent, path, {{"data", "selfupdate"}, {"printer", "RAWQ"}});
    EXPECT_EQ(answer.status, 303) << path;
    EXPECT_EQ(answer.Header("Location"), "/update") << path;
  }
  // The log shows the update started and nothing was printed.
  EXPECT_TRUE(agent.WaitForOutput("start self update"));
  EXPECT_EQ(agent.Stdout().find("Print on"), std::string::npos);
  EXPECT_TRUE(cups_.Jobs("RAWQ", 1, std::chrono::milliseconds(500)).empty());
}

TEST_F(PrintJobs, BodyOver10MBAnswersAsJobWithoutData) {
  cups_.AddRawQueue("RAWQ");
  Agent agent(Options());
  // The body exceeds 10 MiB by the field names and the printer field, as checked just below.
  const std::string body = Form({{"printer", "RAWQ"}, {"data", std::string(10 * 1024 * 1024, 'A')}});
  ASSERT_GT(body.size(), 10u * 1024 * 1024);
  EXPECT_EQ(HttpPostForm(agent.Url("/print"), body).body, "No data to print");
  // A body over the limit is answered like a job without data, on both paths.
  EXPECT_EQ(HttpPostForm(agent.Url("/api/print"), body).body, R"({"message":"No data to print","status":"error"})");
  // The agent goes on taking jobs.
  EXPECT_EQ(Post(agent, "/print", {{"data", "after"}, {"printer", "RAWQ"}}).body, "Sent to printer: RAWQ");
  // Only the job sent after the large bodies reached the queue.
  EXPECT_EQ(cups_.Jobs("RAWQ"), std::vector<std::string>{"after"});
}

// A desktop with the CUPS client tools but without lpr.
TEST_F(PrintJobs, MissingLprAnswersError) {
  cups_.AddRawQueue("RAWQ");
  // A folder holding only the listed tools, linked from their real places.
  TempDir bin("vxbin");
  for (const char* tool : {"bash", "sh", "grep", "awk", "lpstat"}) {
    const std::string target = FindProgram(tool);
    ASSERT_FALSE(target.empty()) << tool;
    fs::create_symlink(target, bin.path() + "/" + tool);
  }
  auto options = Options();
  // PATH names that folder alone, so lpstat is found and lpr is not.
  options.env["PATH"] = bin.path();
  Agent agent(options);
  // The listing still works through lpstat; only the job can't be handed over.
  EXPECT_EQ(HttpGet(agent.Url("/print/list")).body, R"([{"name":"RAWQ","selected":"0","value":"RAWQ"}])");
  EXPECT_EQ(Post(agent, "/print", {{"data", "x"}, {"printer", "RAWQ"}}).body, "Could not reach printer");
  EXPECT_EQ(Post(agent, "/api/print", {{"data", "x"}, {"printer", "RAWQ"}}).body,
            R"({"message":"Could not reach printer","status":"error"})");
  // A job that could not be handed over changes nothing: no remembered printer, no file, no job.
  EXPECT_EQ(Preference(agent, "last_printer"), "");
  EXPECT_EQ(JobFiles(agent.user_dir()), std::vector<std::string>{});
  EXPECT_EQ(cups_.JobCount("RAWQ"), 0u);
}

TEST_F(PrintJobs, HangingLprIsGivenUpAfterItsTimeLimit) {
  cups_.AddRawQueue("RAWQ");
  TempDir bin("vxbin");
  auto options = Options();
  // The lpr shim placed first in PATH is the one named lpr-hang.
  options.env["PATH"] = ShimPath(bin, "lpr-hang");
  Agent agent(options);
  const auto start = Clock::now();
  // The client waits up to 60 seconds, longer than the agent's limit, so the answer comes from the
  // agent.
  const auto answer = HttpRequest("POST", agent.Url("/api/print"), Form({{"data", "stuck"}, {"printer", "RAWQ"}}),
                                  {"Content-Type: application/x-www-form-urlencoded"}, 60);
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  EXPECT_EQ(answer.body, R"({"message":"Could not reach printer","status":"error"})");
  // At least 19 seconds shows lpr was not given up early; under 45 shows it was not waited on
  // forever.
  EXPECT_GE(waited.count(), 19) << "lpr was given up before its time";
  EXPECT_LT(waited.count(), 45);
  EXPECT_EQ(Preference(agent, "last_printer"), "");
  EXPECT_EQ(JobFiles(agent.user_dir()), std::vector<std::string>{});
}

// While lpr holds one job, the list and the liveness test still answer; a second job
// waits for the first.
TEST_F(PrintJobs, OneJobAtATimeWhileListsStayAvailable) {
  cups_.AddRawQueue("RAWQ");
  TempDir bin("vxbin");
  auto options = Options();
  // The lpr shim used here is the one named lpr-slow.
  options.env["PATH"] = ShimPath(bin, "lpr-slow");
  Agent agent(options);
  // Fill the printer cache first, so that nothing but the job itself is slow.
  ASSERT_EQ(HttpGet(agent.Url("/print/list")).body, R"([{"name":"RAWQ","selected":"0","value":"RAWQ"}])");

  // Each finished request takes the next rank, which records the order of completion.
  std::atomic<int> finished{0};
  auto job = [&](const std::string& data) {
    // data is captured by value because the task outlives the call to job; the agent and counter
    // are shared by reference.
    return std::async(std::launch::async, [&, data] {
      auto answer = Post(agent, "/print", {{"data", data}, {"printer", "RAWQ"}});
      return std::make_pair(answer.body, ++finished);
    });
  };
  auto first = job("first");
  // Once this line is logged the first job is being printed, so the requests below overlap it.
  ASSERT_TRUE(agent.WaitForOutput("Print data: first"));

  const auto list = HttpGet(agent.Url("/print/list"));
  const auto status = HttpGet(agent.Url("/print/status"));
  EXPECT_EQ(list.body, R"([{"name":"RAWQ","selected":"0","value":"RAWQ"}])");
  EXPECT_EQ(status.body, "Ready to print");
  // A zero wait that times out shows the first job was still running after both answers came back.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the list or the status waited for the job";

  auto second = job("second");
  // Ranks 1 and 2 show the second job finished only after the first, whichever result is fetched
  // first.
  const auto [second_body, second_rank] = second.get();
  const auto [first_body, first_rank] = first.get();
  EXPECT_EQ(first_body, "Sent to printer: RAWQ");
  EXPECT_EQ(second_body, "Sent to printer: RAWQ");
  EXPECT_EQ(first_rank, 1);
  EXPECT_EQ(second_rank, 2);
  // The two runs of lpr did not overlap.
  EXPECT_EQ(ReadFile(bin.path() + "/lpr.trace"), "begin\nend\nbegin\nend\n");
  // Both jobs reached the queue in the order they were sent.
  EXPECT_EQ(cups_.Jobs("RAWQ", 2), (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace vexilo::test
