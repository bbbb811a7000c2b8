// The self-update end to end: an agent built against a stand-in download service on
// loopback and a test key, and Update.sh run under recording shims for nohup and killall
// (the shim stops only this test's agent, by PID).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace vexilo::test {
namespace {

using namespace std::chrono_literals;

#ifdef VEXILO_UPDATE_AGENT_BIN

// The agent fetches the archive at this path and its signature at the same path plus ".sig"; the
// first test checks that it asks for exactly these two, in that order.
constexpr const char* kArchivePath = "/download/vexilo/v2/latest/Installer_Vexilo_Brivaxo_v2_Linux.zip";
// Both texts are looked for with find, so the /update page may carry more around them.
constexpr const char* kUpdated = "Updated. Restarting app now...";
constexpr const char* kFailed = "Update failed. The running version stays.";

// The update-test build carries the public key of this seed (VEXILO_UPDATE_PUBKEY).
constexpr char kTestSeed[] = "vexilo update test key, not real";
// TestKeyMatchesTheUpdateTestBuild derives the public key from kTestSeed and compares it with this
// hex, so changing either one means changing the other.
constexpr const char* kTestPublicKeyHex = "f82b6c3f6fe6b7870d4e16bc406f394b04f5be7ce5257b0f6ce9af2cd5f8305b";

// What the archive brings as the new executable: it notes how it was started.
constexpr const char* kNewExecutable = "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/restarted.txt\"\n";

// Derives an Ed25519 key pair from the first 32 bytes (crypto_sign_SEEDBYTES) of seed_text and
// returns the 64-byte detached signature of bytes; both seeds used here are exactly 32 characters
// long, so different seeds give different keys.
std::string SignWithSeed(const std::string& bytes, const char* seed_text) {
  // sodium_init returns 0 on first use and 1 when already initialized, so only a negative value
  // fails.
  EXPECT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed_text));
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
  return std::string(reinterpret_cast<char*>(sig), sizeof sig);
}

std::string Sign(const std::string& bytes) { return SignWithSeed(bytes, kTestSeed); }

// mode is the full Unix st_mode, file type included: 0100755 is a regular file with rwxr-xr-x.
struct Member {
  std::string name, data;
  uint32_t mode;
};

// Builds a zip of the members and returns its bytes, or an empty string after a failed expectation
// when the file cannot be opened.
std::string MakeArchive(const std::vector<Member>& members) {
  TempDir tmp("vxupz");
  const std::string path = tmp.path() + "/a.zip";
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(zip, nullptr);
  if (zip == nullptr) return "";
  for (const auto& m : members) {
    // With freep 0 libzip neither copies nor frees the buffer and reads it only when zip_close
    // writes the archive, so each member's data must outlive that call.
    zip_source_t* source = zip_source_buffer(zip, m.data.data(), m.data.size(), 0);
    const zip_int64_t index = zip_file_add(zip, m.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0);
    // Unix mode bits go in the upper 16 bits of the external attributes, which is where an
    // extractor reads the executable flag from.
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, m.mode << 16);
  }
  EXPECT_EQ(zip_close(zip), 0);
  return ReadFile(path);
}

// The nested notes/README.txt lets the success test check that subfolders are unpacked as well as
// the top-level executable.
std::string GoodArchive() {
  return MakeArchive({{"Vexilo_Brivaxo", kNewExecutable, 0100755}, {"notes/README.txt", "release notes\n", 0100644}});
}

// The download service, answering GETs on 127.0.0.1 from a table of path -> (status, body).
class DownloadService {
 public:
  // Binds loopback only; SO_REUSEADDR and up to 300 retries of 100 ms (30 s) ride out a port still
  // held from an earlier run. The serving thread starts only once listening, and tests assert
  // listening() first.
  explicit DownloadService(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The port is fixed in the update-test build; another run of this test may hold it a while.
    for (int attempt = 0; attempt < 300; ++attempt) {
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 16) == 0) {
        listening_ = true;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (listening_) thread_ = std::thread([this] { Serve(); });
  }
  // Serve polls in 100 ms steps, so it sees stop_ soon after, unless an Answer is still waiting
  // out its 5 s head deadline.
  ~DownloadService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool listening() const { return listening_; }

  // The key is the exact request target as sent, query string included.
  void Set(const std::string& path, int status, const std::string& body) {
    std::lock_guard lock(mutex_);
    answers_[path] = {status, body};
  }
  // Dropping the request log too means Requests() after Clear reports only the calls of the next
  // case.
  void Clear() {
    std::lock_guard lock(mutex_);
    answers_.clear();
    requests_.clear();
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Clients are served one at a time, each answered and closed before the next is accepted.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Answer(client);
      ::close(client);
    }
  }

  // Reads only up to the blank line ending the head, giving up after 5 s; a request body is never
  // read. The target is the text between the first two spaces, e.g. "GET /a.zip HTTP/1.1" gives
  // "/a.zip".
  void Answer(int client) {
    std::string request;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    // A head that never arrived gets no answer and is not logged.
    if (first_space == std::string::npos || second_space == std::string::npos) return;
    const std::string path = request.substr(first_space + 1, second_space - first_space - 1);
    std::pair<int, std::string> answer = {404, "not here"};
    {
      std::lock_guard lock(mutex_);
      // Logged before the lookup, so requests for unknown paths show up too; those get 404 "not
      // here".
      requests_.push_back(path);
      if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
    }
    // Content-Length plus Connection: close tells the agent where the body ends; the reason phrase
    // is not meant to be read.
    const std::string head = "HTTP/1.1 " + std::to_string(answer.first) + " X\r\nContent-Type: application/octet-stream" +
                             "\r\nContent-Length: " + std::to_string(answer.second.size()) +
                             "\r\nConnection: close\r\n\r\n";
    const std::string whole = head + answer.second;
    size_t done = 0;
    // Loops over partial sends; MSG_NOSIGNAL turns a client that hung up into an error return
    // instead of SIGPIPE.
    while (done < whole.size()) {
      const ssize_t n = ::send(client, whole.data() + done, whole.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards answers_ and requests_, which the test thread and the serving thread share.
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> requests_;
};

// nohup and killall as the update script meets them: each notes its arguments; nohup runs
// the script once the file "go" exists, killall stops the agent of this test (by the PID
// in agent.pid) and waits until its executable may be replaced.
struct Shims {
  // Holds the shims, their logs, the agent.pid written by each test and the "go" file that
  // releases the script.
  TempDir dir{"vxshim"};
  // nohup waits up to 400 × 0.05 s = 20 s for "go", then runs its first argument with sh; killall
  // ignores its arguments beyond logging them and waits up to 200 × 0.05 s = 10 s.
  Shims() {
    const std::string d = dir.path();
    // The script waits for the test's word, so an agent that waited for it would never answer.
    WriteFile(d + "/nohup",
              "#!/bin/sh\necho \"$@\" >> \"" + d + "/nohup.log\"\n"
              "i=0\nwhile [ ! -e \"" + d + "/go\" ] && [ $i -lt 400 ]; do\n  sleep 0.05\n  i=$((i+1))\ndone\n"
              "exec /bin/sh \"$1\"\n",
              0755);
    WriteFile(d + "/killall",
              "#!/bin/sh\necho \"$@\" >> \"" + d + "/killall.log\"\n"
              "pid=$(cat \"" + d + "/agent.pid\")\nkill -9 \"$pid\"\n"
              // Gone once no thread but the (zombie) first one is left: the first thread lets go
              // of the executable as it exits, the others still hold it until they have exited.
              "i=0\nwhile { [ -n \"$(readlink /proc/$pid/exe 2>/dev/null)\" ] ||\n"
              "        [ \"$(ls /proc/$pid/task 2>/dev/null | wc -l)\" -gt 1 ]; } && [ $i -lt 200 ]; do\n"
              "  sleep 0.05\n  i=$((i+1))\ndone\n",
              0755);
  }
  // The shim folder comes first, so the update script finds these nohup and killall before any
  // others on the PATH.
  std::string path() const { return dir.path() + ":" + std::string(std::getenv("PATH")); }
  std::string Log(const std::string& tool) const { return ReadFile(dir.path() + "/" + tool + ".log"); }
};

// The harness copies the default build; the copy is replaced by the update-test build
// before it starts, so that it runs from its own program folder like any installed agent.
Agent::Options UpdateAgentOptions(const Shims& shims) {
  // With sh -c the argument after the command string becomes $0, here the harness's copy of the
  // program; it is overwritten with the update-test build and exec'd with the remaining arguments.
  Agent::Options options;
  options.prefix = {"/bin/sh", "-c",
                    std::string("cp '") + VEXILO_UPDATE_AGENT_BIN + "' \"$0\" && exec \"$0\" \"$@\""};
  options.env = {{"PATH", shims.path()}};
  return options;
}

// Polls every 50 ms; returns true as soon as the path exists, false once the timeout has passed
// without it.
bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!PathExists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(Update, TestKeyMatchesTheUpdateTestBuild) {
  EXPECT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(kTestSeed));
  // Two hex digits per key byte plus the terminating NUL that sodium_bin2hex writes.
  char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
  sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
  EXPECT_STREQ(hex, kTestPublicKeyHex);
}

// The page answers before anything is replaced because the nohup shim holds the script until "go"
// exists; the script then kills the agent, copies the new executable over and starts it with
// "open", which writes restarted.txt.
TEST(Update, SignedArchiveReplacesTheExecutableAndRestarts) {
  DownloadService service(VEXILO_UPDATE_TEST_PORT);
  ASSERT_TRUE(service.listening());
  const std::string archive = GoodArchive();
  service.Set(kArchivePath, 200, archive);
  service.Set(std::string(kArchivePath) + ".sig", 200, Sign(archive));

  Shims shims;
  Agent agent(UpdateAgentOptions(shims));
  ASSERT_TRUE(agent.Running());
  // Must be written before /update, since the killall shim reads the PID from this file.
  WriteFile(shims.dir.path() + "/agent.pid", std::to_string(agent.pid()));
  const std::string program = agent.program_dir();

  const auto page = HttpGet(agent.Url("/update"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(kUpdated), std::string::npos);
  WriteFile(shims.dir.path() + "/go", "");

  ASSERT_TRUE(WaitForFile(program + "/restarted.txt", 15s)) << agent.Stdout();
  EXPECT_EQ(ReadFile(program + "/restarted.txt"), "open\n");
  EXPECT_EQ(agent.Wait(5s), -1);  // stopped by the script's killall
  EXPECT_EQ(shims.Log("killall"), "Vexilo_Brivaxo\n");
  EXPECT_EQ(shims.Log("nohup"), program + "/Update.sh\n");

  // The whole script is compared byte for byte, paths quoted with the program folder filled in.
  EXPECT_EQ(ReadFile(program + "/Update.sh"), "\nkillall Vexilo_Brivaxo\ncp \"" + program +
                                                  "/latest_version/Vexilo_Brivaxo\" \"" + program +
                                                  "/Vexilo_Brivaxo\"\ncd \"" + program + "\"\n" + program +
                                                  "/Vexilo_Brivaxo open\n");
  struct stat st {};
  ASSERT_EQ(::stat((program + "/Update.sh").c_str(), &st), 0);
  // 0100 is the owner's execute bit; the script is started through sh by the shim but must still
  // be marked executable.
  EXPECT_NE(st.st_mode & 0100, 0u);
  EXPECT_EQ(ReadFile(program + "/latest_version.zip"), archive);
  EXPECT_EQ(ReadFile(program + "/latest_version/notes/README.txt"), "release notes\n");
  EXPECT_EQ(ReadFile(program + "/Vexilo_Brivaxo"), kNewExecutable);

  const std::string out = agent.Stdout();
  for (const std::string& line : {"Public:  Extract: " + program + "/latest_version.zip\n",
                                 "Public:  Destination: " + program + "/latest_version\n",
                                 "Public:  Extract file: " + program + "/latest_version/Vexilo_Brivaxo\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(service.Requests(), (std::vector<std::string>{kArchivePath, std::string(kArchivePath) + ".sig"}));
}

// For each failure, the page, the standard output and log.txt (which ends lines with \r\n) must
// all report it, the agent must keep serving, and no script may start.
TEST(Update, NothingUncheckedIsExtractedOrRun) {
  DownloadService service(VEXILO_UPDATE_TEST_PORT);
  ASSERT_TRUE(service.listening());
  const std::string archive = GoodArchive();
  std::string tampered = archive;
  // Flipping one bit of a middle byte keeps the size but breaks the signature made over the
  // original bytes.
  tampered[tampered.size() / 2] ^= 0x20;
  const std::string not_a_zip = "signed, but no archive";
  const std::string no_executable = MakeArchive({{"other", "x", 0100755}});

  struct Case {
    std::string title;
    int archive_status;
    std::string archive;
    int sig_status;
    std::string signature;
    std::string reason;  // after "Update failed: "; {program} replaced
    bool checked;        // the signature held, so extraction was tried
    bool extracted;      // something was unpacked
  };
  // Cases that unpack something come last: the folder they leave stays.
  const std::vector<Case> cases = {
      {"archive missing", 404, "", 200, Sign(archive), "download failed", false, false},
      {"archive empty", 200, "", 200, Sign(""), "download failed", false, false},
      {"signature missing", 200, archive, 404, "", "signature download failed", false, false},
      {"signature of other bytes", 200, archive, 200, Sign(no_executable), "signature check failed", false, false},
      {"archive changed after signing", 200, tampered, 200, Sign(archive), "signature check failed", false, false},
      {"signed with another key", 200, archive, 200, SignWithSeed(archive, "another key, not the release one"),
       "signature check failed", false, false},
      {"signature cut short", 200, archive, 200, Sign(archive).substr(0, 63), "signature check failed", false, false},
      {"signed bytes that are no archive", 200, not_a_zip, 200, Sign(not_a_zip),
       "{program}/latest_version.zip: Not a zip archive", true, false},
      {"signed archive without the executable", 200, no_executable, 200, Sign(no_executable),
       "the archive holds no Vexilo_Brivaxo", true, true},
  };

  Shims shims;
  Agent agent(UpdateAgentOptions(shims));
  ASSERT_TRUE(agent.Running());
  WriteFile(shims.dir.path() + "/agent.pid", std::to_string(agent.pid()));
  const std::string program = agent.program_dir();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    service.Clear();
    service.Set(kArchivePath, c.archive_status, c.archive);
    service.Set(std::string(kArchivePath) + ".sig", c.sig_status, c.signature);
    std::string reason = c.reason;
    // Nine is the length of "{program}", which is replaced by the agent's program folder.
    if (auto at = reason.find("{program}"); at != std::string::npos) reason.replace(at, 9, program);

    // Remembering the output length lets each case look only at what it printed itself.
    const size_t output_before = agent.Stdout().size();
    const auto page = HttpGet(agent.Url("/update"));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(kFailed), std::string::npos);
    EXPECT_EQ(page.body.find(kUpdated), std::string::npos);
    EXPECT_TRUE(agent.WaitForOutput("Public:  Update failed: " + reason + "\n", 5s)) << agent.Stdout();
    EXPECT_NE(ReadFile(program + "/log.txt").find(": Update failed: " + reason + "\r\n"), std::string::npos);

    const std::string output = agent.Stdout().substr(output_before);
    // The "Extract:" line appears only for cases whose signature held.
    EXPECT_EQ(output.find("Public:  Extract: " + program + "/latest_version.zip\n") != std::string::npos, c.checked)
        << output;
    EXPECT_FALSE(PathExists(program + "/Update.sh"));
    EXPECT_EQ(PathExists(program + "/latest_version"), c.extracted);
    // Expects the downloaded bytes whenever the archive answer was 200, even when the signature
    // then failed, and empty otherwise.
    EXPECT_EQ(ReadFile(program + "/latest_version.zip"), c.archive_status == 200 ? c.archive : "");
    EXPECT_TRUE(agent.Running());
    EXPECT_EQ(HttpGet(agent.Url("/print/status")).status, 200);
  }
  std::this_thread::sleep_for(300ms);  // a started script would have noted itself by now
  EXPECT_FALSE(PathExists(shims.dir.path() + "/nohup.log"));
  EXPECT_FALSE(PathExists(shims.dir.path() + "/killall.log"));
  // The executable is still the update-test build that UpdateAgentOptions copied in.
  EXPECT_EQ(ReadFile(program + "/Vexilo_Brivaxo"), ReadFile(VEXILO_UPDATE_AGENT_BIN));
}

#else

// Without the update-test build these tests cannot run, so the skip reports that instead of
// passing silently.
TEST(Update, NeedsTheUpdateTestBuild) {
  GTEST_SKIP() << "built without VEXILO_UPDATE_AGENT_BIN (the agent built against the stand-in service)";
}

#endif

}  // namespace
}  // namespace vexilo::test
