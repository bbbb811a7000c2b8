// Agents that share their printers: real agents, each in a network namespace of its own and
// listening on port 8201 of its own address, with private CUPS schedulers; stand-ins for
// answers that a real agent never gives (an error status, silence) and for the remote
// service's host list.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "netns.h"

namespace vexilo::test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The body the agent answers when it cannot reach the agent that owns a remote printer.
constexpr const char* kFailed = "Failed to reach remote printing server";

// The names of the rows of a printers.json text.
std::vector<std::string> RowNames(const std::string& text) {
  // Parsing without exceptions turns bad text into a non-array value, which is reported as a
  // failure. A row without "Name" shows as "?".
  std::vector<std::string> names;
  const json rows = json::parse(text, nullptr, false);
  if (!rows.is_array()) {
    ADD_FAILURE() << "printers.json is not a list: " << text;
    return names;
  }
  for (const auto& row : rows) names.push_back(row.value("Name", "?"));
  return names;
}

// Builds a url-encoded form body for /print, with both fields encoded.
std::string PrintForm(const std::string& data, const std::string& printer) {
  return "data=" + UrlEncode(data) + "&printer=" + UrlEncode(printer);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class RemoteAgents : public ::testing::Test {
 protected:
  // Skips rather than fails where namespaces can't be made. Each of the four hosts gets its own
  // namespace and address.
  void SetUp() override {
    if (const auto why = NamespacesUnavailable(); !why.empty()) GTEST_SKIP() << "no network namespaces: " << why;
    lab_ = std::make_unique<NetLab>(std::vector<std::string>{"hosta", "hostb", "hostc", "stand"});
    ASSERT_TRUE(lab_->ok()) << lab_->error();
  }

  void TearDown() override {
    agents_.clear();
    stand_ins_.clear();
    cups_.clear();
    lab_.reset();
  }

  // The unique_ptr keeps the scheduler's address fixed while cups_ grows, so the returned
  // reference stays valid until TearDown.
  PrivateCups& Cups(const std::vector<std::string>& raw_queues) {
    cups_.push_back(std::make_unique<PrivateCups>());
    EXPECT_TRUE(cups_.back()->ok());
    for (const auto& queue : raw_queues) cups_.back()->AddRawQueue(queue);
    return *cups_.back();
  }

  // An agent on port 8201 of `host`; without a scheduler its lpstat finds none.
  Agent& Start(const std::string& host, const json& preferences = json::object(), const PrivateCups* cups = nullptr,
               bool dev_mode = false) {
    // Every agent uses port 8201 and runs inside the host's namespace. Agents reach each other by
    // host name or address on that same port.
    Agent::Options options;
    options.port = 8201;
    options.prefix = lab_->Exec(host);
    options.host = lab_->Address(host);
    // Without a scheduler, CUPS_SERVER names a socket path in an empty directory, so lpstat finds
    // no queues.
    options.env = {{"CUPS_SERVER", cups != nullptr ? cups->server() : no_cups_.path() + "/none.sock"}};
    options.dev_mode = dev_mode;
    // dump() gives "{...}", and removing the first and last character leaves the bare members
    // Agent::Options expects. For example, {"lang":"pt_BR"} becomes "lang":"pt_BR", and an empty
    // object becomes "".
    const std::string object = preferences.dump();
    options.preferences_json = object.substr(1, object.size() - 2);
    // Starting a host again replaces and destroys its earlier agent.
    agents_[host] = std::make_unique<Agent>(std::move(options));
    return *agents_[host];
  }

  StandIn& Serve(const std::string& host, const std::vector<int>& ports, StandIn::Handler handler) {
    stand_ins_.push_back(std::make_unique<StandIn>(lab_->Namespace(host), ports, std::move(handler)));
    EXPECT_TRUE(stand_ins_.back()->ok()) << stand_ins_.back()->error();
    return *stand_ins_.back();
  }

  // at() throws for a host that was never started instead of creating an empty entry.
  Agent& At(const std::string& host) { return *agents_.at(host); }

  std::string PreferencesPath(const std::string& host) { return At(host).user_dir() + "/preferences.txt"; }

  // Changes preferences of a running agent, which reads the file at every use.
  void SetPreferences(const std::string& host, const json& members) {
    // update() overwrites members already present and keeps the others.
    json all = json::parse(ReadFile(PreferencesPath(host)), nullptr, false);
    ASSERT_TRUE(all.is_object());
    all.update(members);
    // The file is written under another name and then renamed, so the running agent never reads it
    // half written.
    WriteFile(PreferencesPath(host) + ".new", all.dump());
    ASSERT_EQ(std::rename((PreferencesPath(host) + ".new").c_str(), PreferencesPath(host).c_str()), 0);
  }

  std::string Preference(const std::string& host, const std::string& key) {
    const json all = json::parse(ReadFile(PreferencesPath(host)), nullptr, false);
    // A missing key reads as "", and a file that isn't a JSON object reads as "<unreadable>".
    return all.is_object() ? all.value(key, "") : "<unreadable>";
  }

  std::string PrintersFile(const std::string& host) { return ReadFile(At(host).user_dir() + "/printers.json"); }

  // Asks for a refreshed list, so the agent asks its remote agents again; the rows it stored.
  std::vector<std::string> Refresh(const std::string& host) {
    // refresh=1 is the only value that makes the agent list again and ask its remote agents.
    const auto answer = HttpGet(At(host).Url("/print/list?refresh=1"));
    EXPECT_EQ(answer.status, 200);
    return RowNames(PrintersFile(host));
  }

  std::unique_ptr<NetLab> lab_;
  // Empty directory that holds the path of the socket nothing listens on.
  TempDir no_cups_{"vxrnc"};
  std::vector<std::unique_ptr<PrivateCups>> cups_;
  std::vector<std::unique_ptr<StandIn>> stand_ins_;
  // One agent per host name; At() and Start() key on it.
  std::map<std::string, std::unique_ptr<Agent>> agents_;
};

// hosta has no scheduler, hostb has two queues and hostc has one. Remote servers are reached by
// name, by IPv4 address or by bracketed IPv6 address.
TEST_F(RemoteAgents, ListsThePrintersOfTheAgentsInRemoteServers) {
  Start("hosta");
  Start("hostb", json::object(), &Cups({"Label", "Office"}));
  Start("hostc", json::object(), &Cups({"Receipt"}));
  const std::string c4 = lab_->Address("hostc");
  const std::string b6 = "[" + lab_->Address6("hostb") + "]";

  struct Case {
    const char* what;
    std::string hosta_servers, hostb_servers;
    std::string listed_by;
    std::vector<std::string> rows;
  };
  // Entries are split on CR LF or "|sep|" and kept in the written order, and empty entries are
  // skipped. A bare LF or spaces around a name leave entries that reach no agent, so no rows come
  // back. A remote agent passes on only its own queues. An agent without queues passes on its
  // placeholder, which becomes a row.
  const std::vector<Case> cases = {
      {"CR LF", "hostb\r\nhostc", "", "hosta", {"Label @hostb", "Office @hostb", "Receipt @hostc"}},
      {"|sep|, in its order", "hostc|sep|hostb", "", "hosta", {"Receipt @hostc", "Label @hostb", "Office @hostb"}},
      {"both mixed, an empty entry", "hostb|sep|\r\nhostc", "", "hosta",
       {"Label @hostb", "Office @hostb", "Receipt @hostc"}},
      {"IPv4 and bracketed IPv6 addresses", c4 + "|sep|" + b6, "", "hosta",
       {"Receipt @" + c4, "Label @" + b6, "Office @" + b6}},
      {"a bare LF is no separator", "hostb\nhostc", "", "hosta", {}},
      {"entries are not trimmed", " hostb\r\nhostc ", "", "hosta", {}},
      {"the middle agent lists its remote printer", "hostb", "hostc", "hostb", {"Label", "Office", "Receipt @hostc"}},
      {"but passes on only its own", "hostb", "hostc", "hosta", {"Label @hostb", "Office @hostb"}},
      {"an agent without printers answers its placeholder", "", "hosta", "hostb",
       {"Label", "Office", "No printers found @hosta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both agents' lists are set in every case, because each agent reads its preferences at every
    // use.
    SetPreferences("hosta", {{"remote_servers", c.hosta_servers}});
    SetPreferences("hostb", {{"remote_servers", c.hostb_servers}});
    // The other agent first, so that the listing one asks an agent with a fresh list.
    Refresh(c.listed_by == "hosta" ? "hostb" : "hosta");
    // The listing agent's stored rows are compared in order.
    EXPECT_EQ(Refresh(c.listed_by), c.rows);
  }

  SetPreferences("hosta", {{"remote_servers", "hostb|sep|hostc"}});
  Refresh("hosta");
  // Remote rows are stored with RemoteHost and RemoteName between Name and ShareName.
  EXPECT_EQ(
      PrintersFile("hosta"),
      R"([{"Host":"","Name":"Label @hostb","RemoteHost":"hostb","RemoteName":"Label","ShareName":"","Shared":"1"},)"
      R"({"Host":"","Name":"Office @hostb","RemoteHost":"hostb","RemoteName":"Office","ShareName":"","Shared":"1"},)"
      R"({"Host":"","Name":"Receipt @hostc","RemoteHost":"hostc","RemoteName":"Receipt",)"
      R"("ShareName":"","Shared":"1"}])");
}

TEST_F(RemoteAgents, TakesOnlyAWellFormedListAnswer) {
  StandInReply reply;
  std::mutex mutex;
  auto& stand = Serve("stand", {8201}, [&](const SeenRequest&) {
    std::lock_guard lock(mutex);
    return reply;
  });
  Start("hosta", {{"remote_servers", "stand"}});

  struct Case {
    int status;
    std::string body;
    std::vector<std::string> rows;
  };
  // Only a 200 answer holding a JSON array of objects with string names is taken. Whitespace
  // around it is allowed, and a missing name gives an empty one (" @stand"). A non-string name, an
  // object, a bare string element, plain text, 500 or 404 each yield no rows at all.
  const std::vector<Case> cases = {
      {200, R"([{"name":"Label","selected":"0","value":"Label"}])", {"Label @stand"}},
      {200, " \r\n[{\"name\":\"A\"},{\"name\":\"B\"}]\n ", {"A @stand", "B @stand"}},
      {200, R"([{"value":"x"}])", {" @stand"}},
      {200, "[]", {}},
      {200, R"([{"name":5}])", {}},
      {200, R"({"name":"A"})", {}},
      {200, R"([{"name":"A"},"B"])", {}},
      {200, "No printers", {}},
      {500, R"([{"name":"A"}])", {}},
      {404, R"([{"name":"A"}])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    {
      std::lock_guard lock(mutex);
      reply = {c.status, c.body};
    }
    // Each refresh sends exactly one GET, and it asks with skip_remote=1 so the remote agent
    // passes on only its own queues.
    const size_t before = stand.Requests().size();
    EXPECT_EQ(Refresh("hosta"), c.rows);
    const auto requests = stand.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().target, "/print/list?skip_remote=1");
  }

  // Names are kept as given and stored with the file's escapes.
  {
    std::lock_guard lock(mutex);
    reply = {200, R"([{"name":"<b>&Co"}])"};
  }
  EXPECT_EQ(Refresh("hosta"), std::vector<std::string>{"<b>&Co @stand"});
  // The name is taken as given and escaped only when written to the file.
  EXPECT_NE(PrintersFile("hosta").find(R"("RemoteName":"\u003cb\u003e\u0026Co")"), std::string::npos)
      << PrintersFile("hosta");
}

TEST_F(RemoteAgents, CraftedEntriesSendNoRequest) {
  // Every port that a crafted entry could lead a request to.
  auto& stand = Serve("stand", {80, 8201, 9000}, [](const SeenRequest&) {
    return StandInReply{200, R"([{"name":"Probe"}])"};
  });
  Start("hosta");
  const std::string s4 = lab_->Address("stand");
  const std::string s6 = "[" + lab_->Address6("stand") + "]";

  struct Case {
    std::string entry;
    bool used;
  };
  const std::vector<Case> cases = {
      {"stand", true},
      {s4, true},
      {s6, true},
      {"stand/x", false},
      {"stand/print/list?skip_remote=1#", false},
      {"stand:9000", false},
      {"stand:8201", false},
      {s4 + ":8201", false},
      {s6 + ":9000", false},
      {"stand?x", false},
      {"stand#x", false},
      {"u@stand", false},
      {"u:p@" + s4, false},
      {"stand x", false},
      {"stand ", false},
      {"stand\t", false},
      {std::string("stand\x01", 6), false},
      {"stand\x7f", false},
      {"http://stand", false},
      {lab_->Address6("stand"), false},
  };
  for (const auto& c : cases) {
    // dump() makes control characters in the entry readable in failure messages.
    SCOPED_TRACE(json(c.entry).dump());
    SetPreferences("hosta", {{"remote_servers", c.entry}});
    const int before = stand.Connections();
    const auto rows = Refresh("hosta");
    if (c.used) {
      EXPECT_EQ(rows, std::vector<std::string>{"Probe @" + c.entry});
      EXPECT_EQ(stand.Connections(), before + 1);
    } else {
      EXPECT_EQ(rows, std::vector<std::string>{});
      EXPECT_EQ(stand.Connections(), before);
    }
  }
}

TEST_F(RemoteAgents, ForwardsAJobToTheAgentThatOwnsThePrinter) {
  auto& cups_a = Cups({"Label"});
  auto& cups_b = Cups({"Label"});
  Start("hosta", {{"remote_servers", "hostb"}}, &cups_a);
  Start("hostb", json::object(), &cups_b);
  // The job text holds &, =, + and %, which mean something in form encoding, plus UTF-8 bytes and
  // CR LF. It must arrive byte for byte.
  const std::string data = "^XA^FO50,50^FDA&B=C+D %\xc3\xa9^FS^XZ\r\n";

  // The local row and the remote row of the same queue name are two printers.
  auto local = HttpPostForm(At("hosta").Url("/print"), PrintForm(data, "Label"));
  EXPECT_EQ(local.body, "Sent to printer: Label");
  EXPECT_EQ(cups_a.Jobs("Label", 1), std::vector<std::string>{data});

  // The remote agent prints under its own queue name. The answer is that agent's text, and each
  // agent stores the name it was asked for as last_printer.
  auto remote = HttpPostForm(At("hosta").Url("/print"), PrintForm(data, "Label @hostb"));
  EXPECT_EQ(remote.body, "Sent to printer: Label");
  EXPECT_EQ(cups_b.Jobs("Label", 1), std::vector<std::string>{data});
  EXPECT_EQ(Preference("hosta", "last_printer"), "Label @hostb");
  EXPECT_EQ(Preference("hostb", "last_printer"), "Label");
  // Only the agent that owns the queue logs the job.
  EXPECT_EQ(At("hosta").Stdout().find("Print on Label @hostb"), std::string::npos);
  EXPECT_TRUE(At("hostb").WaitForOutput("Print on Label\n", 2s));

  // Through /api/print too, the remote agent's plain text comes back as it is.
  auto api = HttpPostForm(At("hosta").Url("/api/print"), PrintForm("second", "Label @hostb"));
  EXPECT_EQ(api.body, "Sent to printer: Label");
  EXPECT_EQ(cups_b.Jobs("Label", 2).back(), "second");
  // hosta's scheduler still holds only its first job.
  EXPECT_EQ(cups_a.JobCount("Label"), 1u);
}

TEST_F(RemoteAgents, ReturnsTheRemoteAnswerWhateverItsStatus) {
  StandInReply reply;
  std::mutex mutex;
  // List requests always get two printers, one of them with "&" in its name. Any other request
  // gets whatever reply holds.
  auto& stand = Serve("stand", {8201}, [&](const SeenRequest& request) {
    if (request.target.rfind("/print/list", 0) == 0) {
      return StandInReply{200, R"([{"name":"Label"},{"name":"Big & Bold"}])"};
    }
    std::lock_guard lock(mutex);
    return reply;
  });
  const std::string s6 = "[" + lab_->Address6("stand") + "]";
  Start("hosta", {{"remote_servers", "stand\r\n" + s6}, {"last_printer", "Office"}});

  struct Case {
    std::string path, printer, data;
    StandInReply reply;
    std::string form;  // what the stand-in must receive
  };
  // The forwarded form encodes space as "+" and reserved bytes in upper-case percent form, and
  // leaves ~._- as they are. The printer field carries only the remote queue name.
  const std::vector<Case> cases = {
      {"/print", "Label @stand", "a b&c=d+e%f\r\n\xc3\xa9~._-", {500, "Oops"},
       "data=a+b%26c%3Dd%2Be%25f%0D%0A%C3%A9~._-&printer=Label"},
      {"/api/print", "Big & Bold @stand", "JVBERi0xLjQK+/8=", {404, "Nope"},
       "data=JVBERi0xLjQK%2B%2F8%3D&printer=Big+%26+Bold"},
      {"/api/print", "Label @stand", "", {200, ""}, "data=&printer=Label"},
      {"/print", "Label @" + s6, "x", {200, "Sent"}, "data=x&printer=Label"},
      // An answer that breaks off at the time-out counts with what was read.
      {"/print", "Label @stand", "y", {200, "Half", false, true}, "data=y&printer=Label"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.printer);
    // last_printer is reset, so each case shows that forwarding set it even for a 500 or 404
    // answer.
    SetPreferences("hosta", {{"last_printer", "Office"}});
    {
      std::lock_guard lock(mutex);
      reply = c.reply;
    }
    const auto answer = HttpPostForm(At("hosta").Url(c.path), PrintForm(c.data, c.printer));
    // The agent answers 200 with the remote body unchanged, whatever status the remote agent gave.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.reply.body);
    EXPECT_EQ(Preference("hosta", "last_printer"), c.printer);

    const auto requests = stand.Requests();
    ASSERT_FALSE(requests.empty());
    const auto& seen = requests.back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/print");
    EXPECT_EQ(seen.headers.count("content-type") ? seen.headers.at("content-type") : "",
              "application/x-www-form-urlencoded");
    EXPECT_EQ(seen.body, c.form);
  }
}

TEST_F(RemoteAgents, GivesUpOnARemoteAgentThatDoesNotAnswer) {
  // Job posts are accepted and never answered. It listens on ports 80, 8201 and 9000 as well, so a
  // connection to any of them would be counted.
  auto& stand = Serve("stand", {80, 8201, 9000}, [](const SeenRequest& request) {
    if (request.target.rfind("/print/list", 0) == 0) return StandInReply{200, R"([{"name":"Label"}])"};
    return StandInReply{200, "", true};
  });
  Start("hosta", {{"last_printer", "Office"}});

  struct Case {
    std::string what, remote_host;
    int connections;  // what the stand-in sees of the job
  };
  const std::vector<Case> cases = {
      {"accepts and never answers", "stand", 1},
      {"nobody holds the address", lab_->Unused(), 0},
      {"a crafted host", "u@stand", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A hand-written list, so that the row exists whatever the host.
    const json row = {{"Host", ""},        {"Name", "Label @x"}, {"RemoteHost", c.remote_host},
                      {"RemoteName", "Label"}, {"ShareName", ""},    {"Shared", "1"}};
    WriteFile(At("hosta").user_dir() + "/printers.json", json::array({row}).dump());
    const int before = stand.Connections();
    const auto start = Clock::now();
    const auto answer = HttpPostForm(At("hosta").Url("/print"), PrintForm("^XA^XZ", "Label @x"));
    ASSERT_TRUE(answer.ok) << "no answer within the client's 30 seconds";
    // The agent has to give up well within the client's wait of 30 seconds.
    EXPECT_LT(Seconds(Clock::now() - start), 5.0 + 4.0);
    EXPECT_EQ(answer.body, kFailed);
    // A failed job leaves last_printer as it was, unlike a remote error answer.
    EXPECT_EQ(Preference("hosta", "last_printer"), "Office");
    EXPECT_EQ(stand.Connections(), before + c.connections);
  }
  EXPECT_TRUE(At("hosta").WaitForOutput("Remote printer error", 2s));
}

TEST_F(RemoteAgents, AnUnreachableAgentDelaysARefreshByItsTimeOutAtMost) {
  std::atomic<bool> silent{false};
  Serve("stand", {8201}, [&](const SeenRequest&) { return StandInReply{200, R"([{"name":"Probe"}])", silent}; });
  Start("hostb", json::object(), &Cups({"Label"}));
  Start("hosta", {{"remote_servers", "stand\r\nhostb"}});
  EXPECT_EQ(Refresh("hosta"), (std::vector<std::string>{"Probe @stand", "Label @hostb"}));

  // Rows of an agent that stops answering are gone after the next refresh; the others stay.
  silent = true;
  const auto start = Clock::now();
  EXPECT_EQ(Refresh("hosta"), std::vector<std::string>{"Label @hostb"});
  EXPECT_LT(Seconds(Clock::now() - start), 5.0 + 4.0);

  // An address that nobody holds delays the refresh no more than a silent agent does.
  SetPreferences("hosta", {{"remote_servers", lab_->Unused() + "\r\nhostb"}});
  const auto again = Clock::now();
  EXPECT_EQ(Refresh("hosta"), std::vector<std::string>{"Label @hostb"});
  EXPECT_LT(Seconds(Clock::now() - again), 5.0 + 4.0);
}

// The remote service's host list, served where a development-mode agent looks for it.
class HostDetection : public RemoteAgents {
 protected:
  // The base class may have skipped or failed, and then lab_ can't be used. The host-list service
  // runs on hosta port 8299. It answers /api/hosts with hosts_answer_ and anything else with an
  // empty 200.
  void SetUp() override {
    RemoteAgents::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    service_ = &Serve("hosta", {8299}, [this](const SeenRequest& request) {
      std::lock_guard lock(mutex_);
      return request.target == "/api/hosts" ? hosts_answer_ : StandInReply{200, ""};
    });
    // Live agents: hostb and hostc. "stand" answers, but not as an agent does.
    Serve("stand", {8201}, [](const SeenRequest&) { return StandInReply{200, "Vexilo"}; });
    Start("hostb");
    Start("hostc");
    // The detecting agent starts in development mode and without a scheduler.
    Start("hosta", json::object(), nullptr, true);
  }

  void Answer(StandInReply reply) {
    std::lock_guard lock(mutex_);
    hosts_answer_ = std::move(reply);
  }

  // Runs the detection as the settings page's button does. Settings pages answer only
  // their own machine, so the request comes from inside hosta.
  void Detect() {
    HttpResult answer;
    InNamespace(lab_->Namespace("hosta"),
                [&] { answer = HttpGet("http://127.0.0.1:8201/settings/detectremotehosts"); });
    // The redirect to success=1 comes whether or not the list changed, as the malformed cases show
    // too.
    EXPECT_EQ(answer.status, 303);
    EXPECT_EQ(answer.Header("Location"), "/settings?success=1");
  }

  StandIn* service_ = nullptr;
  std::mutex mutex_;
  StandInReply hosts_answer_;
};

TEST_F(HostDetection, AppendsLiveHostsThatAreNotListedYet) {
  // This machine's own name is live as well: it leads back to the detecting agent.
  const auto own = RunProcess({"uname", "-n"}).out;
  const std::string hostname = own.substr(0, own.find('\n'));
  const auto lookup = RunProcess([&] {
    auto argv = lab_->Exec("hosta");
    argv.insert(argv.end(), {"getent", "hosts", hostname});
    return argv;
  }());
  ASSERT_EQ(lookup.out.rfind("127.0.0.1", 0), 0u) << lookup.out << lookup.err;

  struct Case {
    std::string stored, hosts, result;
  };
  // Live hosts are appended with CR LF after the stored text, which is kept as it is, separators
  // and unreachable "x" included. Hosts already listed, "stand", the own name and an empty list
  // add nothing.
  const std::vector<Case> cases = {
      {"", R"(["hostb","hostc"])", "hostb\r\nhostc"},
      {"hostb", R"(["hostb","stand","hostc"])", "hostb\r\nhostc"},
      {"hostc|sep|x", " [\"" + hostname + "\",\"hostb\"]\n", "hostc|sep|x\r\nhostb"},
      {"hostb\r\nhostc", R"(["hostc","hostb"])", "hostb\r\nhostc"},
      {"hostc", "[]", "hostc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.stored).dump() + " + " + c.hosts);
    SetPreferences("hosta", {{"remote_servers", c.stored}});
    // Filling printers.json first shows that detection empties it.
    HttpGet(At("hosta").Url("/print/list"));
    ASSERT_FALSE(PrintersFile("hosta").empty());
    Answer({200, c.hosts});
    const size_t asked = service_->Requests().size();
    Detect();
    EXPECT_EQ(Preference("hosta", "remote_servers"), c.result);
    EXPECT_EQ(PrintersFile("hosta"), "") << "the next list must be a fresh one";
    const auto requests = service_->Requests();
    ASSERT_GT(requests.size(), asked);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().target, "/api/hosts");
  }
}

TEST_F(HostDetection, AMalformedHostListChangesNothing) {
  SetPreferences("hosta", {{"remote_servers", "hostc"}});
  HttpGet(At("hosta").Url("/print/list"));
  const std::string printers = PrintersFile("hosta");
  // hostc has no queues, so its placeholder is the only row.
  ASSERT_EQ(RowNames(printers), std::vector<std::string>{"No printers found @hostc"});

  // Text that isn't JSON, an empty body, a non-string element, an object and a 500 status must
  // each leave the preference and the cache untouched.
  const std::vector<StandInReply> answers = {
      {200, "not json"},
      {200, ""},
      {200, R"(["hostb",5])"},
      {200, R"({"hosts":["hostb"]})"},
      {500, R"(["hostb"])"},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(std::to_string(answer.status) + " " + answer.body);
    Answer(answer);
    Detect();
    EXPECT_EQ(Preference("hosta", "remote_servers"), "hostc");
    EXPECT_EQ(PrintersFile("hosta"), printers);
  }
}

}  // namespace
}  // namespace vexilo::test
