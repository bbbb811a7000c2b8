// The printer list: CUPS queues found with lpstat, the cache in printers.json, and the
// answers of /print/list and /api/printers.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace vexilo::test {
namespace {

// Stdout line the agent prints when the cache is empty and it runs lpstat; tests count it to tell
// whether CUPS was asked.
constexpr char kRefreshLine[] = "Printers cache empty, do refresh";

// A printers.json row exactly as the agent stores a local queue; tests compare whole file text, so
// key order and spacing here must match the agent's output.
std::string LocalRow(const std::string& name) {
  return R"({"Host":"","Name":")" + name + R"(","ShareName":"","Shared":"1"})";
}

std::string RemoteRow(const std::string& name, const std::string& host) {
  return R"({"Host":"","Name":")" + name + " @" + host + R"(","RemoteHost":")" + host + R"(","RemoteName":")" + name +
         R"(","ShareName":"","Shared":"1"})";
}

// One entry of a list answer. Name and value are the same text, and selected is the string "1" or
// "0", not a JSON boolean.
std::string Element(const std::string& name, bool selected = false) {
  return R"({"name":")" + name + R"(","selected":")" + (selected ? "1" : "0") + R"(","value":")" + name + R"("})";
}

// Counts matches that do not overlap, because each search starts after the end of the last match.
// For example, "aaaa" with "aa" gives 2, not 3.
size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

class PrinterList : public ::testing::Test {
 protected:
  // Every test needs the private scheduler. The assertion stops the test before any agent starts.
  void SetUp() override { ASSERT_TRUE(cups_.ok()); }

  // Points lpstat at the private scheduler through the environment. The preferences text is bare
  // JSON members without braces, such as "lang":"pt_BR".
  Agent::Options Options(std::string preferences = "") const {
    Agent::Options options;
    options.env = cups_.Env();
    options.preferences_json = std::move(preferences);
    return options;
  }

  static std::string CachePath(const Agent& agent) { return agent.user_dir() + "/printers.json"; }
  // Returns only the body; the status is not checked here.
  static std::string List(const Agent& agent, const std::string& query = "") {
    return HttpGet(agent.Url("/print/list" + query)).body;
  }

  PrivateCups cups_;
};

// Queues are added as RAWQ, OFFQ, PDFQ but answered and cached in name order. The disabled queue
// is listed like the others.
TEST_F(PrinterList, IdleAndDisabledQueuesAreListed) {
  cups_.AddRawQueue("RAWQ");
  cups_.AddDisabledQueue("OFFQ");
  cups_.AddPdfQueue("PDFQ");
  Agent agent(Options());
  const auto answer = HttpGet(agent.Url("/print/list"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "[" + Element("OFFQ") + "," + Element("PDFQ") + "," + Element("RAWQ") + "]");
  EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(ReadFile(CachePath(agent)), "[" + LocalRow("OFFQ") + "," + LocalRow("PDFQ") + "," + LocalRow("RAWQ") + "]");
  EXPECT_EQ(Count(agent.Stdout(), kRefreshLine), 1u);
  // The cache answers from now on.
  EXPECT_EQ(List(agent), answer.body);
  // The second request read the cache, so lpstat ran only once.
  EXPECT_EQ(Count(agent.Stdout(), kRefreshLine), 1u);
}

// With no queues each language gets its own placeholder. The cache stays "[]", which counts as
// empty, so both requests run lpstat and the refresh line appears twice.
TEST_F(PrinterList, NoQueuesGivesThePlaceholderAndAsksEachTime) {
  const std::vector<std::pair<std::string, std::string>> languages = {
      {R"("lang":"en_US")", R"([{"name":"No printers found","selected":"0","value":""}])"},
      {R"("lang":"pt_BR")", R"([{"name":"Nenhuma impressora encontrada","selected":"0","value":""}])"},
  };
  for (const auto& [preferences, placeholder] : languages) {
    Agent agent(Options(preferences));
    EXPECT_EQ(List(agent), placeholder);
    EXPECT_EQ(HttpGet(agent.Url("/api/printers")).body, placeholder);
    EXPECT_EQ(ReadFile(CachePath(agent)), "[]");
    EXPECT_EQ(Count(agent.Stdout(), kRefreshLine), 2u);
  }
  // An empty list is asked for again on the next use, so a new queue shows without a refresh.
  Agent agent(Options());
  EXPECT_EQ(List(agent), R"([{"name":"No printers found","selected":"0","value":""}])");
  // No refresh parameter is sent: the empty cache alone makes the agent ask again and find the new
  // queue.
  cups_.AddRawQueue("NEWQ");
  EXPECT_EQ(List(agent), "[" + Element("NEWQ") + "]");
  EXPECT_EQ(ReadFile(CachePath(agent)), "[" + LocalRow("NEWQ") + "]");
}

// A stopped scheduler is treated like one without queues: the placeholder is answered and "[]" is
// stored.
TEST_F(PrinterList, StoppedSchedulerGivesThePlaceholder) {
  cups_.AddRawQueue("RAWQ");
  cups_.Stop();
  Agent agent(Options());
  EXPECT_EQ(List(agent), R"([{"name":"No printers found","selected":"0","value":""}])");
  EXPECT_EQ(ReadFile(CachePath(agent)), "[]");
}

// What printers.json holds when the agent first needs the list.
TEST_F(PrinterList, CacheFileRules) {
  // Each case writes printers.json before the agent's first list. Any JSON array with at least one
  // row is used as it is, and everything else makes the agent ask CUPS and overwrite the file.
  cups_.AddRawQueue("RAWQ");
  struct Case {
    const char* name;
    std::string file;
    std::string list;     // the first answer
    bool asks_cups;       // whether lpstat was run for it
    std::string file_after;
  };
  const std::string from_cups = "[" + Element("RAWQ") + "]";
  const std::string cups_file = "[" + LocalRow("RAWQ") + "]";
  const std::vector<Case> cases = {
      {"hand-written row", "[" + LocalRow("Test") + "]", "[" + Element("Test") + "]", false,
       "[" + LocalRow("Test") + "]"},
      {"hand-written row without the fixed keys", R"([{"Name":"Test"}])", "[" + Element("Test") + "]", false,
       R"([{"Name":"Test"}])"},
      {"zero bytes", "", from_cups, true, cups_file},
      {"empty list", "[]", from_cups, true, cups_file},
      {"null", "null", from_cups, true, cups_file},
      {"not JSON", "{broken", from_cups, true, cups_file},
      {"an object", R"({"Name":"Test"})", from_cups, true, cups_file},
  };
  // A fresh agent per case keeps its stdout free of refresh lines from earlier cases.
  for (const auto& c : cases) {
    Agent agent(Options());
    WriteFile(CachePath(agent), c.file);
    EXPECT_EQ(List(agent), c.list) << c.name;
    EXPECT_EQ(agent.Stdout().find(kRefreshLine) != std::string::npos, c.asks_cups) << c.name;
    EXPECT_EQ(ReadFile(CachePath(agent)), c.file_after) << c.name;
  }
}

// Only the exact value "1" of the key "refresh" counts. "true", "yes", "01", an empty value, a
// trailing encoded space and a capitalised key all keep the cached "Test" row.
TEST_F(PrinterList, OnlyRefreshOneAsksCupsAgain) {
  cups_.AddRawQueue("RAWQ");
  Agent agent(Options());
  WriteFile(CachePath(agent), "[" + LocalRow("Test") + "]");
  const std::string cached = "[" + Element("Test") + "]";
  for (const std::string query : {"", "?refresh=true", "?refresh=yes", "?refresh=01", "?refresh=", "?refresh=1%20",
                                  "?Refresh=1"}) {
    EXPECT_EQ(List(agent, query), cached) << query;
  }
  EXPECT_EQ(agent.Stdout().find("Refresh printers requested"), std::string::npos);
  EXPECT_EQ(agent.Stdout().find(kRefreshLine), std::string::npos);

  const std::string fresh = "[" + Element("RAWQ") + "]";
  EXPECT_EQ(List(agent, "?refresh=1"), fresh);
  // The log line can follow the answer, so it is waited for rather than read at once.
  EXPECT_TRUE(agent.WaitForOutput("Refresh printers requested"));
  EXPECT_EQ(ReadFile(CachePath(agent)), "[" + LocalRow("RAWQ") + "]");

  // The same value in a form body counts too.
  WriteFile(CachePath(agent), "[" + LocalRow("Test") + "]");
  EXPECT_EQ(HttpPostForm(agent.Url("/api/printers"), "refresh=1").body, fresh);
  EXPECT_EQ(Count(agent.Stdout(), "Refresh printers requested"), 2u);
}

// The rows mix names that differ only by case, characters that need escaping, and two remote rows.
// One of the remote rows has the same base name as the selected local one.
TEST_F(PrinterList, ElementsSelectionAndRemoteRows) {
  const std::string rows = "[" + LocalRow("Label") + "," + LocalRow("label") + "," + LocalRow("Lab&Co <2>") + "," +
                           RemoteRow("Office", "10.0.0.9") + "," + RemoteRow("Label", "printhost") + "]";
  const std::string amp = R"(Lab\u0026Co \u003c2\u003e)";
  const std::string everything = "[" + Element("Label", true) + "," + Element("label") + "," + Element(amp) + "," +
                                 Element("Office @10.0.0.9") + "," + Element("Label @printhost") + "]";
  const std::string local_only = "[" + Element("Label", true) + "," + Element("label") + "," + Element(amp) + "]";
  // Only skip_remote=1 drops remote rows; "true", "0" and an empty value keep them. The last case
  // shows refresh=0 neither refreshes nor cancels skip_remote.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", everything},
      {"?skip_remote=1", local_only},
      {"?skip_remote=true", everything},
      {"?skip_remote=0", everything},
      {"?skip_remote=", everything},
      {"?skip_remote=1&refresh=0", local_only},
  };
  // last_printer "Label" selects the local row only, not "Label @printhost".
  Agent agent(Options(R"("last_printer":"Label")"));
  WriteFile(CachePath(agent), rows);
  for (const auto& [query, expected] : cases) {
    const std::string list = List(agent, query);
    EXPECT_EQ(list, expected) << query;
    EXPECT_EQ(HttpGet(agent.Url("/api/printers" + query)).body, list) << query;
  }
  // Every answer came from the hand-written cache.
  EXPECT_EQ(agent.Stdout().find(kRefreshLine), std::string::npos);
}

// Selection needs an exact, case-sensitive match with no trimming. "LABEL", "Office " and an empty
// name select nothing.
TEST_F(PrinterList, SelectionFollowsTheLastPrinterExactly) {
  const std::string rows = "[" + LocalRow("Label") + "," + LocalRow("label") + "," + LocalRow("Office") + "]";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Label", "[" + Element("Label", true) + "," + Element("label") + "," + Element("Office") + "]"},
      {"label", "[" + Element("Label") + "," + Element("label", true) + "," + Element("Office") + "]"},
      {"LABEL", "[" + Element("Label") + "," + Element("label") + "," + Element("Office") + "]"},
      {"Office ", "[" + Element("Label") + "," + Element("label") + "," + Element("Office") + "]"},
      {"", "[" + Element("Label") + "," + Element("label") + "," + Element("Office") + "]"},
  };
  for (const auto& [last, expected] : cases) {
    Agent agent(Options(R"("last_printer":")" + last + R"(")"));
    WriteFile(CachePath(agent), rows);
    EXPECT_EQ(List(agent), expected) << "last_printer='" << last << "'";
  }
}

// With only remote rows, skip_remote=1 gives "[]" rather than the placeholder, unlike an empty
// cache.
TEST_F(PrinterList, OnlyRemoteRows) {
  const std::string rows = "[" + RemoteRow("Office", "10.0.0.9") + "]";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"?skip_remote=1", "[]"},
      {"", "[" + Element("Office @10.0.0.9") + "]"},
  };
  Agent agent(Options());
  WriteFile(CachePath(agent), rows);
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(List(agent, query), expected) << query;
    EXPECT_EQ(HttpGet(agent.Url("/api/printers" + query)).body, expected) << query;
  }
}

// /print/status answers 200 with a sentence in the preferred language for both GET and POST.
TEST_F(PrinterList, StatusAnswersInTheLanguage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("lang":"en_US")", "Ready to print"},
      {R"("lang":"pt_BR")", "Pronto para imprimir"},
  };
  for (const auto& [preferences, expected] : cases) {
    Agent agent(Options(preferences));
    for (const std::string method : {"GET", "POST"}) {
      const auto answer = HttpRequest(method, agent.Url("/print/status"));
      EXPECT_EQ(answer.status, 200) << method;
      EXPECT_EQ(answer.body, expected) << method;
      EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), "*") << method;
    }
  }
}

}  // namespace
}  // namespace vexilo::test
