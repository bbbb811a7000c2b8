// The process-wide state seen from outside: the real executable in a program folder of
// its own, its start-up lines, its log file and its preferences file.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace vexilo::test {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLogLimit = 500000;

std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size()) {
    pieces.push_back(text.substr(start, at - start));
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

std::string LocalStamp(std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The messages of log.txt; every line must be "<local time stamp>: <message>\r\n" with a
// time stamp between `from` and `to`.
std::vector<std::string> LogMessages(const std::string& log, std::time_t from, std::time_t to) {
  static const std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d): (.*))");
  std::vector<std::string> messages;
  EXPECT_TRUE(log.empty() || log.ends_with("\r\n")) << log;
  for (const auto& text : Split(log, "\r\n")) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) {
      ADD_FAILURE() << "not a log line: " << text;
      continue;
    }
    EXPECT_GE(match[1].str(), LocalStamp(from));
    EXPECT_LE(match[1].str(), LocalStamp(to));
    messages.push_back(match[2].str());
  }
  return messages;
}

// The messages of the "Public:  " lines on standard output.
std::vector<std::string> PublicMessages(const std::string& out) {
  std::vector<std::string> messages;
  for (const auto& text : Split(out, "\n")) {
    if (text.rfind("Public:  ", 0) == 0) messages.push_back(text.substr(9));
  }
  return messages;
}

std::vector<std::string> StartMessages(const std::string& program_dir, const std::string& lang) {
  return {"Current bin: " + fs::path(VEXILO_AGENT_BIN).filename().string(), "App version: 2",
          "App build version: 261122_195050", "Language: " + lang, "Current directory: " + program_dir};
}

// LogPublic writes standard output first, then the file: the file's text once it ends
// with the message.
std::string LogEndingWith(const std::string& path, const std::string& message) {
  std::string log;
  for (int i = 0; i < 200; ++i) {
    log = ReadFile(path);
    if (log.ends_with(": " + message + "\r\n")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return log;
}

std::string ServeMessage(int port) {
  return "Starting web server. Open http://localhost:" + std::to_string(port) + " on your browser";
}

// ---------------------------------------------------------------------------------------

// A program folder that holds nothing but the executable, started without arguments: the
// built-in port, so the agent gets a network namespace of its own where 8201 is free.
TEST(FirstStart, CreatesTheDataFolderAndAnEmptyPreferencesFile) {
  const auto probe = RunProcess({"unshare", "--net", "true"});
  if (probe.exit_code != 0) GTEST_SKIP() << "no network namespaces here: " << probe.err;
  Agent::Options options;
  options.wait_ready = false;
  // The fixture writes preferences before every start; they go again before the agent runs.
  options.prefix = {"sh", "-c", "rm -r -- \"${1%/*}/data\" && exec unshare --net -- \"$@\"", "sh"};
  const std::time_t from = std::time(nullptr);
  Agent agent(options);
  ASSERT_TRUE(agent.WaitForOutput(ServeMessage(8201) + "\n")) << agent.Stdout() << agent.Stderr();
  const std::string log = LogEndingWith(agent.program_dir() + "/log.txt", ServeMessage(8201));
  const std::time_t to = std::time(nullptr);

  EXPECT_TRUE(fs::is_directory(agent.program_dir() + "/data"));
  EXPECT_TRUE(fs::is_regular_file(agent.program_dir() + "/data/preferences.txt"));
  EXPECT_EQ(ReadFile(agent.program_dir() + "/data/preferences.txt"), "");
  EXPECT_FALSE(PathExists(agent.home() + "/.local"));

  auto expected = StartMessages(agent.program_dir(), "en_US");
  expected.push_back(ServeMessage(8201));
  std::string out;
  for (const auto& message : expected) out += "Public:  " + message + "\n";
  EXPECT_EQ(agent.Stdout(), out);
  EXPECT_EQ(LogMessages(log, from, to), expected);
}

TEST(StartUp, LinesOnStandardOutputAndInTheLog) {
  const struct {
    std::string name;
    bool dev_mode;
    std::string preferences;
    std::string lang;
  } cases[] = {
      {"production", false, "", "en_US"},
      {"development", true, R"("lang":"pt_BR")", "pt_BR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent::Options options;
    options.dev_mode = c.dev_mode;
    options.preferences_json = c.preferences;
    const std::time_t from = std::time(nullptr);
    Agent agent(options);
    ASSERT_TRUE(agent.WaitForOutput(ServeMessage(agent.port()) + "\n")) << agent.Stdout();
    const std::string log = LogEndingWith(agent.program_dir() + "/log.txt", ServeMessage(agent.port()));
    const std::time_t to = std::time(nullptr);

    auto expected = StartMessages(agent.program_dir(), c.lang);
    if (c.dev_mode) expected.push_back("Running on localhost!");
    expected.push_back(ServeMessage(agent.port()));
    EXPECT_EQ(PublicMessages(agent.Stdout()), expected) << agent.Stdout();
    EXPECT_EQ(LogMessages(log, from, to), expected);
    // The program folder's "data" is made in both modes.
    EXPECT_TRUE(fs::is_directory(agent.program_dir() + "/data"));
    EXPECT_EQ(PathExists(agent.home() + "/.local/share/VexiloBrivaxo/data/preferences.txt"), c.dev_mode);
  }
}

// The log is emptied by the line that takes it past 500000 bytes. The start-up lines up to
// the option parsing make a known amount of text, and -h ends the process right after them.
TEST(LogFile, EmptiedOnlyOncePastTheLimit) {
  TempDir dir("vxlog");
  const std::string program = dir.path() + "/program";
  const std::string work = dir.path() + "/work";
  MakeDirs(program);
  MakeDirs(work);
  const std::string exe = program + "/" + fs::path(VEXILO_AGENT_BIN).filename().string();
  fs::copy_file(VEXILO_AGENT_BIN, exe);
  fs::permissions(exe, static_cast<fs::perms>(0755));

  const auto messages = StartMessages(program, "en_US");
  std::vector<size_t> sizes;  // each line: time stamp (19), ": ", message, "\r\n"
  size_t all = 0;
  for (const auto& m : messages) {
    sizes.push_back(19 + 2 + m.size() + 2);
    all += sizes.back();
  }

  const struct {
    std::string name;
    long before;            // bytes in log.txt before the start; -1: no file
    size_t size_after;      // bytes afterwards
    size_t first_message;   // messages[first_message..] end the file
  } cases[] = {
      {"no file yet", -1, all, 0},
      {"the last line ends exactly at the limit", static_cast<long>(kLogLimit - all), kLogLimit, 0},
      {"the last line passes it by one byte", static_cast<long>(kLogLimit - all + 1), 0, 5},
      {"the first line passes it", static_cast<long>(kLogLimit - sizes[0] + 1), all - sizes[0], 1},
      {"already past it", static_cast<long>(kLogLimit + 100), all - sizes[0], 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = program + "/log.txt";
    std::error_code ignored;
    fs::remove(log, ignored);
    if (c.before >= 0) WriteFile(log, std::string(static_cast<size_t>(c.before), '.'));
    const std::time_t from = std::time(nullptr);
    const auto run = RunProcess({exe, "-h"}, {{"HOME", dir.path()}}, work);
    const std::time_t to = std::time(nullptr);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

    const std::string text = ReadFile(log);
    EXPECT_EQ(text.size(), c.size_after);
    const bool kept = c.before > 0 && c.first_message == 0;
    const std::string lines = kept ? text.substr(static_cast<size_t>(c.before)) : text;
    EXPECT_EQ(LogMessages(lines, from, to),
              std::vector<std::string>(messages.begin() + static_cast<long>(c.first_message), messages.end()));
    // Standard output has every line, whatever happened to the file.
    EXPECT_EQ(PublicMessages(run.out), messages);
  }
}

// What the agent writes into preferences.txt: compact, keys sorted, "<" ">" "&" escaped,
// and read back unchanged.
TEST(PreferencesFile, WrittenCompactSortedAndEscaped) {
  Agent::Options options;
  options.preferences_json = R"("lang":"en_US")";
  Agent agent(options);
  ASSERT_TRUE(agent.Running());
  const std::string value = "<b>&c\"\xc3\xa9";
  const auto update = HttpPostForm(agent.Url("/settings/update"),
                                   "name=" + UrlEncode(value) + "&remote_servers=" + UrlEncode(" \r\n "));
  EXPECT_EQ(update.status, 303);
  EXPECT_EQ(update.Header("Location"), "/settings?success=1");
  EXPECT_EQ(ReadFile(agent.user_dir() + "/preferences.txt"),
            R"({"default_printer":"\u003cb\u003e\u0026c\")" "\xc3\xa9" R"(","lang":"en_US","port":")" +
                std::to_string(agent.port()) + R"(","remote_servers":""})");
  const auto page = HttpGet(agent.Url("/settings"));
  EXPECT_NE(page.body.find("value=\"&lt;b&gt;&amp;c&#34;\xc3\xa9\""), std::string::npos);
}

// A preferences file that doesn't decode reads as empty; the next write replaces it with
// the one member written, in one step, leaving no other file behind.
TEST(PreferencesFile, UndecodableContentIsReplaced) {
  Agent agent;
  ASSERT_TRUE(agent.Running());
  const std::string prefs = agent.user_dir() + "/preferences.txt";
  for (const std::string content : {"not json {", "[\"lang\",\"en_US\"]", "\"lang\""}) {
    SCOPED_TRACE(content);
    WriteFile(prefs, content, 0640);
    struct stat before {};
    ASSERT_EQ(::stat(prefs.c_str(), &before), 0);
    const auto update = HttpPostForm(agent.Url("/lang/update"), "lang=pt_BR");
    EXPECT_EQ(update.status, 303);
    EXPECT_EQ(update.Header("Location"), "/default");  // no language was stored before
    EXPECT_EQ(ReadFile(prefs), R"({"lang":"pt_BR"})");
    struct stat after {};
    ASSERT_EQ(::stat(prefs.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(agent.user_dir())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"preferences.txt"});
  }
}

}  // namespace
}  // namespace vexilo::test
