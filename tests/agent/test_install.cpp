// Desktop installation and uninstallation: the real executable run with the install and
// uninstall actions in a home folder of its own, with the real freedesktop tools.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

// The test's own environment, which StartBackground copies and then changes.
extern char** environ;

namespace vexilo::test {
namespace {

namespace fs = std::filesystem;

// Name of the agent executable, both in the program folder and in the install folder.
constexpr const char* kBin = "Vexilo_Brivaxo";
// Icon content written into the program folder and expected byte for byte in the install folder.
constexpr const char* kIcon = "\x89PNG\r\n\x1a\n-icon-";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so the replacement is never scanned again.
  // Replacing "a" with "aa" in "a" gives "aa" instead of looping.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool Executable(const std::string& path) {
  struct stat st {};
  // All three execute bits have to be set: mode 0744 counts as not executable.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) == 0111;
}

// Every file below a folder: relative path -> mode, size and a hash of the content (the
// executable is large; a failure should print a short difference).
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  std::error_code error;
  // A missing root gives an empty map, so two snapshots of a folder that doesn't exist compare
  // equal.
  if (!fs::exists(root, error)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
    const std::string path = entry.path().string();
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // Keys are relative to root, for example root + "/a/b" becomes "/a/b". This assumes root has
    // no trailing slash.
    const std::string rel = path.substr(root.size());
    const std::string content = S_ISREG(st.st_mode) ? ReadFile(path) : "";
    // Mode, size and hash joined with ':', so a change to any of the three changes the value.
    files[rel] = std::to_string(st.st_mode) + ":" + std::to_string(content.size()) + ":" +
                 std::to_string(std::hash<std::string>{}(content));
  }
  return files;
}

// A program folder holding a copy of the agent and its icon, beside a home folder.
class Desktop {
 public:
  // Program and home sit side by side under one temporary root. Each Desktop copies the built
  // agent, so every test installs from a fresh copy. home_name lets a test put a blank into the
  // home path.
  explicit Desktop(const std::string& home_name = "home") : root_("vxinst") {
    program_ = root_.path() + "/program";
    home_ = root_.path() + "/" + home_name;
    MakeDirs(program_);
    MakeDirs(home_);
    fs::copy_file(VEXILO_AGENT_BIN, exe(), fs::copy_options::overwrite_existing);
    fs::permissions(exe(), static_cast<fs::perms>(0755));
    WriteFile(program_ + "/icon.png", kIcon);
  }

  const std::string& program() const { return program_; }
  const std::string& home() const { return home_; }
  std::string exe() const { return program_ + "/" + kBin; }
  // These locations derive from HOME alone, because Env clears the XDG variables that could move
  // them.
  std::string install() const { return home_ + "/.local/share/VexiloBrivaxo"; }
  std::string menu() const { return home_ + "/.local/share/applications"; }
  std::string autostart() const { return home_ + "/.config/autostart"; }
  std::string staging() const { return home_ + "/tmp/VexiloBrivaxoInstallTemp"; }

  // The environment of a desktop session with nothing configured beyond HOME.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) const {
    // Empty values remove the variables, so the agent and the freedesktop tools fall back to their
    // HOME-based defaults and ignore the session of the machine running the test.
    std::map<std::string, std::string> env = {
        {"HOME", home_},          {"XDG_DATA_HOME", ""},  {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_DIRS", ""},
        {"XDG_CURRENT_DESKTOP", ""}, {"DESKTOP_SESSION", ""}, {"DE", ""},          {"DISPLAY", ""},
        {"KDE_FULL_SESSION", ""}, {"GNOME_DESKTOP_SESSION_ID", ""}};
    // Entries in extra override the defaults, for example a restricted PATH.
    for (auto& [name, value] : extra) env[name] = value;
    return env;
  }

  ProcessResult Agent(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) const {
    std::vector<std::string> argv = {exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The agent runs with the program folder as its working directory.
    return RunProcess(argv, Env(std::move(extra)), program_);
  }

  // Tools run from home with the same environment, so they read the same per-user MIME and
  // application databases that the install wrote.
  ProcessResult Tool(const std::vector<std::string>& argv) const { return RunProcess(argv, Env(), home_); }

  std::string QueryFiletype() const {
    // Rewrites the sample file on every call. Tests that compare home snapshots remove it again
    // afterwards.
    WriteFile(home_ + "/x.vexilo", "^XA^FO50,50^FDlabel^FS^XZ\n");
    return Tool({"xdg-mime", "query", "filetype", home_ + "/x.vexilo"}).out;
  }

 private:
  TempDir root_;
  std::string program_, home_;
};

// Starts a program with the test's environment changed as RunProcess does it (an empty
// value removes a variable), its output discarded; the caller kills it by PID.
pid_t StartBackground(std::vector<std::string> argv, const std::map<std::string, std::string>& changes) {
  // Starts from the whole current environment, then applies the changes.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto equals = entry.find('=');
    if (equals != std::string::npos) merged[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value.empty()) {
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : merged) env.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  for (auto& a : argv) args.push_back(a.data());
  envp.push_back(nullptr);
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] has to be a full path. Failure gives -1, which
  // the caller checks.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

struct ExpectedFile {
  std::string path;  // {install}, {menu}, ... replaced
  std::string content;
  bool executable;
};

// {install} is replaced with the real install folder by ExpectedFiles and by tests that compare
// single entries.
const char* const kMainEntry =
    "[Desktop Entry]\nType=Application\nName=Vexilo Brivaxo\nExec={install}/Vexilo_Brivaxo --action=\"open\"\n"
    "Icon={install}/icon.png\n";
const char* const kPrintEntry =
    "[Desktop Entry]\nType=Application\nName=Vexilo Brivaxo Print\nExec={install}/Vexilo_Brivaxo %f\n"
    "Icon={install}/icon.png\n";
const char* const kAutostartEntry =
    "[Desktop Entry]\nType=Application\nName=Vexilo Brivaxo Auto Start\nExec={install}/Vexilo_Brivaxo\n"
    "Icon={install}/icon.png\n";
const char* const kUninstallEntry =
    "[Desktop Entry]\nType=Application\nTerminal=true\nName=Uninstall Vexilo Brivaxo\nExec={install}/Uninstall.sh\n"
    "Icon={install}/icon.png\n";
const char* const kMimeFile =
    "<?xml version=\"1.0\"?>\n<mime-info xmlns='http://www.freedesktop.org/standards/shared-mime-info'>\n"
    "<mime-type type=\"application/x-vexilo\">\n<glob pattern=\"*.vexilo\"/>\n</mime-type>\n</mime-info>\n";
const char* const kFirstStart = "cd \"{install}\" && \"{install}/Vexilo_Brivaxo\" --action=\"open\"\n";
const char* const kStop = "killall \"Vexilo_Brivaxo\" > /dev/null 2>&1\n";
const char* const kUninstallScript =
    "#!/bin/bash\n"
    "read -p \"Press Enter to Uninstall Vexilo Brivaxo or close this window to exit\"\n"
    "\"{install}/stop.sh\"\n"
    "\"{install}/Vexilo_Brivaxo\" --action=\"uninstall\" > /dev/null 2>&1\n"
    "rm -rf \"{install}\"\n"
    "read -p \"Uninstallation completed! Press Enter to exit...\"\n";

// Every file that install has to produce: the menu and autostart entries, copies of them and of
// the scripts in the staging folder, and the installed program files. The installed executable has
// to equal the program-folder copy byte for byte.
std::vector<ExpectedFile> ExpectedFiles(const Desktop& d) {
  std::vector<ExpectedFile> files = {
      {"{menu}/VexiloBrivaxo.desktop", kMainEntry, true},
      {"{menu}/VexiloBrivaxoPrint.desktop", kPrintEntry, true},
      {"{menu}/VexiloBrivaxoUninstall.desktop", kUninstallEntry, true},
      {"{autostart}/VexiloBrivaxoStart.desktop", kAutostartEntry, false},
      {"{staging}/VexiloBrivaxo.desktop", kMainEntry, true},
      {"{staging}/VexiloBrivaxoPrint.desktop", kPrintEntry, true},
      {"{staging}/VexiloBrivaxoUninstall.desktop", kUninstallEntry, true},
      {"{staging}/VexiloBrivaxoStart.desktop", kAutostartEntry, false},
      {"{install}/vexilobrivaxo-mime.xml", kMimeFile, false},
      {"{install}/Vexilo_Brivaxo", ReadFile(d.exe()), true},
      {"{install}/icon.png", kIcon, false},
      {"{staging}/first_start.sh", kFirstStart, true},
      {"{staging}/stop.sh", kStop, true},
      {"{install}/stop.sh", kStop, true},
      {"{staging}/Uninstall.sh", kUninstallScript, true},
      {"{install}/Uninstall.sh", kUninstallScript, true},
  };
  for (auto& f : files) {
    // The three folder placeholders are replaced in the path only. {install} is replaced in both
    // path and content, since it is the only placeholder the contents use.
    for (const auto& [name, value] : std::map<std::string, std::string>{
             {"{menu}", d.menu()}, {"{autostart}", d.autostart()}, {"{staging}", d.staging()}}) {
      f.path = Replace(f.path, name, value);
    }
    f.path = Replace(f.path, "{install}", d.install());
    f.content = Replace(f.content, "{install}", d.install());
  }
  return files;
}

void ExpectInstalled(const Desktop& d) {
  for (const auto& f : ExpectedFiles(d)) {
    SCOPED_TRACE(f.path);
    // A fatal failure returns from ExpectInstalled, skipping the remaining files.
    ASSERT_TRUE(PathExists(f.path));
    EXPECT_EQ(ReadFile(f.path), f.content);
    EXPECT_EQ(Executable(f.path), f.executable);
  }
}

void ExpectRegistered(const Desktop& d) {
  // Checks both halves of the registration: the *.vexilo glob maps to the type, and the Print
  // entry is the default application for it.
  EXPECT_EQ(d.QueryFiletype(), "application/x-vexilo\n");
  EXPECT_EQ(d.Tool({"xdg-mime", "query", "default", "application/x-vexilo"}).out, "VexiloBrivaxoPrint.desktop\n");
}

TEST(Install, ActionInstallWritesEveryFileAndRegistersTheType) {
  // Both forms of invocation are checked, each in a fresh Desktop.
  for (const auto& args : {std::vector<std::string>{"--action=install"}, {"install"}}) {
    SCOPED_TRACE(args[0]);
    Desktop d;
    const auto run = d.Agent(args);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Public:  Start install\n"), std::string::npos) << run.out;
    ExpectInstalled(d);
    ExpectRegistered(d);
    EXPECT_FALSE(PathExists(d.install() + "/lang"));
    // The bare first argument is an installer run: it creates no data folder.
    EXPECT_EQ(PathExists(d.program() + "/data"), args[0] != "install");
  }
}

TEST(Install, DesktopEntriesPassValidation) {
  Desktop d;
  ASSERT_EQ(d.Agent({"--action=install"}).exit_code, 0);
  for (const std::string entry : {"{menu}/VexiloBrivaxo.desktop", "{menu}/VexiloBrivaxoPrint.desktop",
                                  "{menu}/VexiloBrivaxoUninstall.desktop", "{autostart}/VexiloBrivaxoStart.desktop"}) {
    // Each entry holds only one placeholder, so applying both replacements is harmless.
    const std::string path = Replace(Replace(entry, "{menu}", d.menu()), "{autostart}", d.autostart());
    const auto check = d.Tool({"desktop-file-validate", path});
    EXPECT_EQ(check.exit_code, 0) << path << "\n" << check.out << check.err;
  }
}

TEST(Install, LangFileIsCopiedOnlyWhenPresent) {
  Desktop d;
  WriteFile(d.program() + "/lang", "pt_BR");
  ASSERT_EQ(d.Agent({"--action=install"}).exit_code, 0);
  EXPECT_EQ(ReadFile(d.install() + "/lang"), "pt_BR");
}

TEST(Install, InstallingTwiceGivesTheSameFiles) {
  Desktop d;
  ASSERT_EQ(d.Agent({"--action=install"}).exit_code, 0);
  // The snapshot covers the whole home, including modes, sizes and hashes of every file.
  const auto first = Snapshot(d.home());
  // Every file is rewritten, not appended to: spoil some and see them restored.
  WriteFile(d.menu() + "/VexiloBrivaxo.desktop", "spoiled", 0755);
  // The spoiling text is longer than the script, so a rewrite that didn't truncate the file would
  // leave bytes behind and change the hash.
  WriteFile(d.install() + "/stop.sh", "spoiled plus a longer text than the original script has", 0755);
  ASSERT_EQ(d.Agent({"--action=install"}).exit_code, 0);
  EXPECT_EQ(Snapshot(d.home()), first);
}

TEST(Install, CreatesMissingConfigFolder) {
  Desktop d;
  // A fresh Desktop has no .config, so install has to create the autostart folder itself.
  ASSERT_FALSE(PathExists(d.home() + "/.config"));
  ASSERT_EQ(d.Agent({"--action=install"}).exit_code, 0);
  EXPECT_EQ(ReadFile(d.autostart() + "/VexiloBrivaxoStart.desktop"), Replace(kAutostartEntry, "{install}", d.install()));
}

// Without xdg-mime, update-mime-database and update-desktop-database the desktop still
// gets its entries and scripts; only the type registration is missing.
TEST(Install, WorksWithoutTheMimeTools) {
  Desktop d;
  const std::string bin = d.home() + "/../bin";
  MakeDirs(bin);
  // Only chmod and cp can be found through PATH, so xdg-mime and the database update tools cannot
  // be run.
  for (const std::string tool : {"chmod", "cp"}) fs::create_symlink("/bin/" + tool, bin + "/" + tool);
  const auto run = d.Agent({"--action=install"}, {{"PATH", bin}});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  ExpectInstalled(d);
  EXPECT_FALSE(PathExists(d.home() + "/.local/share/mime/packages/vexilobrivaxo-mime.xml"));
  // QueryFiletype runs with the test's own PATH, where xdg-mime exists, and does not report the
  // type.
  EXPECT_NE(d.QueryFiletype(), "application/x-vexilo\n");
}

// The scripts quote every path: with a blank in the home folder, Uninstall.sh stops the
// agent (a recording killall here), uninstalls and removes exactly the install folder.
TEST(Install, HomeWithABlankInstallsAndUninstallsThroughTheScripts) {
  // The blank in the home folder name tests the quoting in the scripts.
  Desktop d("my home");
  ASSERT_EQ(d.Agent({"--action=install"}).exit_code, 0);
  ExpectInstalled(d);
  // xdg-mime itself loses paths with blanks (it registers nothing there); the default
  // application still lands in mimeapps.list.
  EXPECT_NE(ReadFile(d.home() + "/.config/mimeapps.list").find("application/x-vexilo=VexiloBrivaxoPrint.desktop\n"),
            std::string::npos);
  WriteFile(d.install() + "/keep-me-not", "x");
  WriteFile(d.home() + "/.local/share/keep-me", "x");

  const std::string shims = d.home() + "/../shims";
  MakeDirs(shims);
  // The killall shim appends its arguments to a log instead of killing anything.
  WriteFile(shims + "/killall", "#!/bin/sh\necho \"$@\" >> \"" + shims + "/killall.log\"\n", 0755);
  // Enter pressed at both prompts.
  const auto run = RunProcess({"bash", "-c", "printf '\\n\\n' | bash \"$0\"", d.install() + "/Uninstall.sh"},
                              d.Env({{"PATH", shims + ":" + std::string(getenv("PATH"))}}), d.home());
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;

  // Exactly one killall call, with the program name as its only argument.
  EXPECT_EQ(ReadFile(shims + "/killall.log"), "Vexilo_Brivaxo\n");
  EXPECT_FALSE(PathExists(d.install()));
  // A sibling in .local/share survives, so the rm -rf stayed inside the install folder.
  EXPECT_TRUE(PathExists(d.home() + "/.local/share/keep-me"));
  for (const std::string entry : {"/VexiloBrivaxo.desktop", "/VexiloBrivaxoPrint.desktop",
                                  "/VexiloBrivaxoUninstall.desktop"}) {
    EXPECT_FALSE(PathExists(d.menu() + entry)) << entry;
  }
  EXPECT_FALSE(PathExists(d.autostart() + "/VexiloBrivaxoStart.desktop"));
}

TEST(Uninstall, RemovesTheRegistrationAndKeepsTheInstallFolder) {
  Desktop d;
  ASSERT_EQ(d.Agent({"--action=install"}).exit_code, 0);
  // Taken after install: uninstall must leave both the install folder and the staging folder
  // exactly as they were.
  const auto install_folder = Snapshot(d.install());
  const auto staging_folder = Snapshot(d.staging());
  std::map<std::string, std::string> after_first;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto run = d.Agent({"--action=uninstall"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Public:  Start uninstall\n"), std::string::npos) << run.out;
    for (const std::string entry : {"/VexiloBrivaxo.desktop", "/VexiloBrivaxoPrint.desktop",
                                    "/VexiloBrivaxoUninstall.desktop"}) {
      EXPECT_FALSE(PathExists(d.menu() + entry)) << entry;
    }
    EXPECT_FALSE(PathExists(d.autostart() + "/VexiloBrivaxoStart.desktop"));
    EXPECT_FALSE(PathExists(d.home() + "/.local/share/mime/packages/vexilobrivaxo-mime.xml"));
    EXPECT_NE(d.QueryFiletype(), "application/x-vexilo\n");
    EXPECT_EQ(Snapshot(d.install()), install_folder);
    EXPECT_EQ(Snapshot(d.staging()), staging_folder);
    ::unlink((d.home() + "/x.vexilo").c_str());
    if (round == 1) after_first = Snapshot(d.home());
  }
  // A second uninstall changes nothing beyond what the first one did.
  EXPECT_EQ(Snapshot(d.home()), after_first);
}

TEST(Uninstall, WithNothingInstalledChangesNothing) {
  Desktop d;
  const auto before = Snapshot(d.home());
  const auto run = d.Agent({"--action=uninstall"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Public:  Start uninstall\n"), std::string::npos) << run.out;
  // Output is still printed, but no file in the home folder changes.
  EXPECT_EQ(Snapshot(d.home()), before);
}

// A running installed copy can't be overwritten; everything else is still installed.
TEST(Install, RunningInstalledCopyStaysAndTheRestIsInstalled) {
  Desktop d;
  ASSERT_EQ(d.Agent({"--action=install"}).exit_code, 0);
  const std::string old_bytes = ReadFile(d.install() + "/Vexilo_Brivaxo");

  const int port = FreePort();
  MakeDirs(d.install() + "/data");
  // The installed copy is expected to listen on the port from data/preferences.txt; the request
  // loop below checks this.
  WriteFile(d.install() + "/data/preferences.txt", "{\"port\":\"" + std::to_string(port) + "\"}");
  const pid_t pid = StartBackground({d.install() + "/Vexilo_Brivaxo"}, d.Env());
  ASSERT_GT(pid, 0);
  bool up = false;
  // Polls up to 300 times with 50 ms pauses, about 15 s plus the request time.
  for (int i = 0; i < 300 && !up; ++i) {
    up = HttpGet("http://127.0.0.1:" + std::to_string(port) + "/print/status").status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(up);

  // A different build in the program folder, and an entry gone from the menu.
  WriteFile(d.exe(), ReadFile(d.exe()) + "newer build", 0755);
  ::unlink((d.menu() + "/VexiloBrivaxoPrint.desktop").c_str());
  const auto run = d.Agent({"--action=install"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);

  // The running executable stays unchanged, while the deleted menu entry is written again.
  EXPECT_EQ(ReadFile(d.install() + "/Vexilo_Brivaxo"), old_bytes);
  EXPECT_EQ(ReadFile(d.menu() + "/VexiloBrivaxoPrint.desktop"), Replace(kPrintEntry, "{install}", d.install()));
  ExpectRegistered(d);
}

}  // namespace
}  // namespace vexilo::test
