// Process-wide state called in-process: the configuration map, the named maps, ordered
// keys, counters, the user data folder and the preferences store; then the desktop folders
// and whole-file helpers. Tests that touch the preferences run in a working folder with
// the development marker and a HOME of their own, so the store lives in a temporary folder
// instead of the build tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bxapp.h"
#include "bxbuild.h"
#include "bxconfig.h"
#include "harness.h"

namespace vexilo {
namespace {

namespace fs = std::filesystem;
using test::MakeDirs;
using test::PathExists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Returns the current working folder, or an empty string when getcwd fails, for instance after
// that folder has been removed.
std::string Cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Builds a null-terminated argv whose pointers point into the local copy, then hands it to
// SetProgramArgs. Those pointers refer to strings destroyed when this function returns.
void SetArgs(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  // The trailing null follows the usual argv layout. The count passed on is the number of strings,
  // without this entry.
  argv.push_back(nullptr);
  SetProgramArgs(static_cast<int>(copy.size()), argv.data());
}

// A working folder and HOME of its own for each test; everything is put back afterwards
// and the configuration reloaded as the rest of this binary expects it.
class OwnFolders : public ::testing::Test {
 protected:
  // Saves the working folder, HOME (and whether it was set at all), PATH and the program arguments
  // before changing any of them, so TearDown can put each one back.
  void SetUp() override {
    old_cwd_ = Cwd();
    const char* home = std::getenv("HOME");
    // had_home_ separates an unset HOME from an empty one, so TearDown can unset HOME again
    // instead of leaving it set to "".
    had_home_ = home != nullptr;
    old_home_ = home ? home : "";
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    old_args_ = ProgramArgs();
    work_ = dir_.path() + "/work";
    home_ = dir_.path() + "/home";
    MakeDirs(work_);
    // HOME/.local/share is made up front so that development mode can create its data folder under
    // it. DevelopmentFolderNeedsItsParent removes it to show what happens without this parent.
    MakeDirs(home_ + "/.local/share");
    // A fatal failure here skips the test body. TearDown still runs and restores what was saved
    // above.
    ASSERT_EQ(::chdir(work_.c_str()), 0);
    ::setenv("HOME", home_.c_str(), 1);
  }

  // Restores the arguments, working folder, HOME and PATH before reloading the configuration.
  void TearDown() override {
    SetArgs(old_args_);
    EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    if (had_home_) {
      ::setenv("HOME", old_home_.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    ::setenv("PATH", old_path_.c_str(), 1);
    // The reload comes last because the loaded values depend on the working folder (the
    // islocalhost marker and the version file) and on HOME (the development data folder).
    // Everything else must be restored first.
    LoadDefaultConfig();
  }

  // Development mode: the user data folder is HOME/.local/share/VexiloBrivaxo/data.
  void DevMode() {
    // An empty islocalhost file in the working folder is the development marker. The reload then
    // creates the development data folder and an empty preferences file, as
    // UserDataFolderInBothModes checks.
    WriteFile(work_ + "/islocalhost", "");
    LoadDefaultConfig();
  }
  // In development mode the user data folder and the preferences file always sit under the
  // fixture's own HOME, never under the real home folder.
  std::string DevData() const { return home_ + "/.local/share/VexiloBrivaxo/data"; }
  std::string Prefs() const { return DevData() + "/preferences.txt"; }

  // Each test gets its own temporary folder. The work_ and home_ folders live inside it, so
  // everything a test creates goes away with dir_.
  TempDir dir_{"vxcfg"};
  std::string work_, home_;

 private:
  std::string old_cwd_, old_home_, old_path_;
  bool had_home_ = false;
  std::vector<std::string> old_args_;
};

// ---------------------------------------------------------------------------------------
// Configuration map and named maps

using ConfigMap = OwnFolders;

// These are the built-in values after a plain load, with neither the marker nor a preferences file
// present. An unknown key reads as "".
TEST_F(ConfigMap, BuiltInValues) {
  LoadDefaultConfig();
  const struct {
    std::string key;
    std::string value;
  } cases[] = {
      {"modulo_id", "6"},
      {"default_printer_host", "127.0.0.1"},
      {"default_printer_name", ""},
      {"default_port", "8201"},
      {"default_lang", "en_US"},
      {"last_printer", ""},
      {"cmd_path", "C:\\Windows\\system32\\cmd.exe"},
      {"title", "Vexilo Brivaxo"},
      {"title_no_spaces", "VexiloBrivaxo"},
      {"title_no_spaces_lower", "vexilobrivaxo"},
      {"title_base", "Vexilo Brivaxo"},
      {"user_dir", "Vexilo Brivaxo"},
      {"template", "default"},
      {"app_name", "brivaxo"},
      {"default_module", "Default"},
      {"default_action", "Index"},
      {"version", ""},
      {"no_such_key", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetValue(c.key), c.value) << c.key;
  // Looking up a missing key doesn't add it: the copy still lacks no_such_key even though GetValue
  // asked for it above.
  EXPECT_EQ(GetValuesCopy().count("no_such_key"), 0u);
}

// The production address must start with https and the development one with http. Neither may end
// with "/", because brivaxo_home is the address with "?m=6" appended directly.
TEST_F(ConfigMap, RemoteEndpointsFollowTheDevelopmentMarker) {
  const struct {
    bool dev;
    std::string scheme;
  } cases[] = {{false, "https://"}, {true, "http://"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev ? "development" : "production");
    // The marker is written only in the second pass and never removed, so the production case must
    // come first in the table.
    if (c.dev) WriteFile(work_ + "/islocalhost", "");
    LoadDefaultConfig();
    const std::string url = GetValue("remote_url");
    EXPECT_EQ(url, c.dev ? build::kRemoteUrlDevelopment : build::kRemoteUrlProduction);
    EXPECT_EQ(url.rfind(c.scheme, 0), 0u) << url;
    EXPECT_NE(url.back(), '/');
    EXPECT_EQ(GetValue("brivaxo_home"), url + "?m=6");
    EXPECT_EQ(IsLocalhost(), c.dev);
  }
}

// IsLocalhost is called without any reload and follows the marker as it appears and disappears. An
// entry of any kind named islocalhost counts, including a folder.
TEST_F(ConfigMap, MarkerIsAskedForEachTimeAndMayBeAFolder) {
  EXPECT_FALSE(IsLocalhost());
  MakeDirs(work_ + "/islocalhost");
  EXPECT_TRUE(IsLocalhost());
  ASSERT_EQ(::rmdir((work_ + "/islocalhost").c_str()), 0);
  EXPECT_FALSE(IsLocalhost());
}

// The version is the file's whole content as read: the leading space and the CR LF line end are
// kept.
TEST_F(ConfigMap, VersionIsTheWholeFileOfTheWorkingFolder) {
  WriteFile(work_ + "/version", " 2.7\r\n");
  LoadDefaultConfig();
  EXPECT_EQ(GetValue("version"), " 2.7\r\n");
}

// An empty file, an empty lang member and text that doesn't parse all fall back to en_US. Only a
// non-empty lang string is used.
TEST_F(ConfigMap, LanguageComesFromThePreferences) {
  const struct {
    std::string prefs;
    std::string lang;
  } cases[] = {{"", "en_US"}, {R"({"lang":"pt_BR"})", "pt_BR"}, {R"({"lang":""})", "en_US"}, {"{", "en_US"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefs);
    // The marker and the data folder are set up in every pass because Prefs() lies under the
    // development data folder.
    WriteFile(work_ + "/islocalhost", "");
    MakeDirs(DevData());
    WriteFile(Prefs(), c.prefs);
    LoadDefaultConfig();
    EXPECT_EQ(GetValue("lang"), c.lang);
  }
}

// GetValuesCopy gives an independent map. Changing the copy leaves the store alone, and a later
// SetValue doesn't reach the copy, which keeps the en_US loaded earlier.
TEST_F(ConfigMap, RequestCopiesDontReachTheStore) {
  DevMode();
  Values copy = GetValuesCopy();
  copy["title"] = "changed";
  EXPECT_EQ(GetValue("title"), "Vexilo Brivaxo");
  SetValue("lang", "pt_BR");
  EXPECT_EQ(GetValue("lang"), "pt_BR");
  EXPECT_EQ(copy["lang"], "en_US");
}

TEST_F(ConfigMap, NamedMaps) {
  LoadDefaultConfig();
  // The named maps are held by pointer and dereferenced below. The last check shows that two
  // copies point to the same inner map.
  ArrayValues named = GetArrayValuesCopy();
  ASSERT_EQ(named.count("js"), 1u);
  ASSERT_EQ(named.count("ext_mime"), 1u);
  std::vector<std::string> scripts;
  // The js map's keys only set the order. Walking them through GetOrderedKeys gives jquery before
  // default.js.
  for (const auto& key : GetOrderedKeys(*named["js"])) scripts.push_back(named["js"]->at(key));
  EXPECT_EQ(scripts, (std::vector<std::string>{"jquery-3.5.1.min.js", "default.js"}));
  EXPECT_EQ(*named["ext_mime"], (Values{{"png", "image/png"},
                                        {"svg", "image/svg+xml"},
                                        {"css", "text/css"},
                                        {"js", "text/javascript"},
                                        {"ico", "image/x-icon"}}));
  // Requests share the inner maps instead of copying them.
  EXPECT_EQ(GetArrayValuesCopy()["js"].get(), named["js"].get());
}

// ---------------------------------------------------------------------------------------
// Ordered keys and counters

TEST(NextKey, TheCharacterWhoseCodeIsTheNumberOfEntries) {
  // NextKey returns the character whose code equals the number of entries, encoded as UTF-8. For
  // example, 0 entries gives a single NUL byte, 127 is the last one-byte key, 128 needs two bytes,
  // and 2048 is the first three-byte key.
  const struct {
    size_t entries;
    std::string key;
  } cases[] = {
      {0, std::string(1, '\0')}, {1, "\x01"}, {2, "\x02"}, {127, "\x7f"}, {128, "\xc2\x80"}, {2047, "\xdf\xbf"},
      {2048, "\xe0\xa0\x80"},
  };
  for (const auto& c : cases) {
    Values map;
    // The filler keys only set the size of the map. Their names don't affect the key NextKey
    // returns.
    for (size_t i = 0; i < c.entries; ++i) map["k" + std::to_string(i)] = "";
    EXPECT_EQ(NextKey(map), c.key) << c.entries;
  }
}

// The order is plain byte order: "" first, upper case before lower case, and a multi-byte UTF-8
// key after every ASCII key.
TEST(GetOrderedKeys, AscendingByteOrderKeepsTheOrderOfNextKey) {
  EXPECT_EQ(GetOrderedKeys(Values{{"b", ""}, {"B", ""}, {"\xc3\xa9", ""}, {"a", ""}, {"", ""}}),
            (std::vector<std::string>{"", "B", "a", "b", "\xc3\xa9"}));
  EXPECT_TRUE(GetOrderedKeys(Values{}).empty());

  // Past the one-byte keys the order still holds.
  Values map;
  // 300 insertions cross from one-byte to two-byte keys at 128. UTF-8 keeps byte order the same as
  // code order, so the values come back as 0 through 299 in sequence.
  for (int i = 0; i < 300; ++i) map[NextKey(map)] = std::to_string(i);
  std::vector<std::string> values;
  for (const auto& key : GetOrderedKeys(map)) values.push_back(map.at(key));
  ASSERT_EQ(values.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(values[static_cast<size_t>(i)], std::to_string(i));
}

// A counter never set reads 0. The int64_t extremes check that values round-trip with no
// truncation or sign loss.
TEST(GlobalInt64, NeverSetReadsZeroAndEveryValueRoundTrips) {
  EXPECT_EQ(GetGlobalInt64("ConfigTestNeverSet"), 0);
  for (int64_t value : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
                        std::numeric_limits<int64_t>::max()}) {
    SetGlobalInt64("ConfigTestCounter", value);
    EXPECT_EQ(GetGlobalInt64("ConfigTestCounter"), value);
  }
}

// ---------------------------------------------------------------------------------------
// Program folder, user data folder, installer run

using Folders = OwnFolders;

TEST_F(Folders, ProgramFolderHoldsTheRunningExecutable) {
  // The program folder is the folder of /proc/self/exe with links resolved. Here that is the test
  // binary's folder, not the working folder set up for the test.
  EXPECT_EQ(GetCurrentDir(), fs::canonical("/proc/self/exe").parent_path().string());
}

// Without the marker, the user data folder is the program folder's data subfolder, and nothing is
// created under HOME.
TEST_F(Folders, UserDataFolderInBothModes) {
  LoadDefaultConfig();
  EXPECT_EQ(GetUserDir(), GetCurrentDir() + "/data");
  EXPECT_FALSE(PathExists(home_ + "/.local/share/VexiloBrivaxo"));

  DevMode();
  EXPECT_EQ(GetUserDir(), DevData());
  EXPECT_TRUE(fs::is_directory(DevData()));
  EXPECT_TRUE(fs::is_directory(GetCurrentDir() + "/data"));  // created in both modes
  EXPECT_TRUE(PathExists(Prefs()));
  // The preferences file is created empty, not filled with defaults.
  EXPECT_EQ(ReadFile(Prefs()), "");
}

// One folder level at a time: without ~/.local/share nothing is made, and the preferences
// give their defaults.
TEST_F(Folders, DevelopmentFolderNeedsItsParent) {
  // With .local gone, the parents of the development data folder are missing. Folders are made
  // only one level at a time, so no data folder or preferences file appears. SetPreference then
  // changes nothing, and reads keep giving the default.
  fs::remove_all(home_ + "/.local");
  DevMode();
  EXPECT_EQ(GetUserDir(), DevData());
  EXPECT_EQ(GetPreference("lang", "en_US"), "en_US");
  SetPreference("lang", "pt_BR");
  EXPECT_EQ(GetPreference("lang", "en_US"), "en_US");
  EXPECT_FALSE(PathExists(home_ + "/.local"));
}

TEST_F(Folders, InstallerRunUsesTheProgramFolderAndNoPreferences) {
  LoadDefaultConfig();
  // The marker is written after the load and the arguments are set afterwards too. The
  // expectations below therefore show that these functions read the marker and the program
  // arguments again on each call.
  WriteFile(work_ + "/islocalhost", "");
  SetArgs({"/x/Vexilo_Brivaxo", "install"});
  EXPECT_EQ(GetBinArg(), "install");
  // With "install" as the first argument, the user folder is the program folder with a trailing
  // slash, even though the marker exists. Preferences read as "" instead of the default, and the
  // port is empty.
  EXPECT_EQ(GetUserDir(), GetCurrentDir() + "/");
  EXPECT_EQ(GetPreference("lang", "en_US"), "");
  EXPECT_EQ(GetCurrentPort(), "");
  EXPECT_FALSE(PathExists(home_ + "/.local/share/VexiloBrivaxo"));  // nothing created

  // Only the first argument itself counts.
  SetArgs({"/x/Vexilo_Brivaxo", "-action=install"});
  // An option-style argument is returned as it is but doesn't trigger installer behaviour, so
  // preferences read normally again.
  EXPECT_EQ(GetBinArg(), "-action=install");
  EXPECT_EQ(GetPreference("lang", "en_US"), "en_US");
  SetArgs({"/x/Vexilo_Brivaxo"});
  // With no argument after the program name, GetBinArg is "".
  EXPECT_EQ(GetBinArg(), "");
}

// ---------------------------------------------------------------------------------------
// Preferences store

using Preferences = OwnFolders;

// Each case writes raw text to the file, reads the port and then rewrites the file through
// SetPreference. Text that isn't a JSON object counts as empty: the port falls back to 8201 and
// only lang is written. Members of an object survive the rewrite. Non-string members read as ""
// and are written back as "".
TEST_F(Preferences, FileContentAsReadAndAsRewrittenBySetPreference) {
  const struct {
    std::string before;
    std::string port;   // GetCurrentPort
    std::string after;  // the file after SetPreference("lang", "pt_BR")
  } cases[] = {
      {"", "8201", R"({"lang":"pt_BR"})"},
      {"not json", "8201", R"({"lang":"pt_BR"})"},
      {R"(["port","9"])", "8201", R"({"lang":"pt_BR"})"},
      {R"("text")", "8201", R"({"lang":"pt_BR"})"},
      {R"({"port":"9100","lang":"en_US"})", "9100", R"({"lang":"pt_BR","port":"9100"})"},
      {" \n{ \"port\" : \"9100\" }\n", "9100", R"({"lang":"pt_BR","port":"9100"})"},
      {R"({"port":""})", "8201", R"({"lang":"pt_BR","port":""})"},
      // A member that isn't a text reads as an empty text.
      {R"({"port":9100,"x":"y"})", "8201", R"({"lang":"pt_BR","port":"","x":"y"})"},
      {R"({"port":null,"b":true})", "8201", R"({"b":"","lang":"pt_BR","port":""})"},
      // Members come back sorted by key, "<" ">" "&" escaped.
      {R"({"zeta":"1","alpha":"a&b","Beta":"<i>"})", "8201",
       R"({"Beta":"\u003ci\u003e","alpha":"a\u0026b","lang":"pt_BR","zeta":"1"})"},
  };
  // DevMode runs once and each case overwrites the file directly, so the results show the file is
  // read again on every call.
  DevMode();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    WriteFile(Prefs(), c.before);
    EXPECT_EQ(GetCurrentPort(), c.port);
    SetPreference("lang", "pt_BR");
    EXPECT_EQ(ReadFile(Prefs()), c.after);
    EXPECT_EQ(GetPreference("lang", "en_US"), "pt_BR");
  }
}

// Each value is stored alone in an emptied file. The file must contain no raw "<", ">", "&" or
// newline, and reading it back gives the value. The exception is the empty value, which reads as
// the default.
TEST_F(Preferences, ValuesRoundTripThroughTheEscapes) {
  DevMode();
  const std::string values[] = {
      "a<b>&c", "\"quoted\" \\ back", "line\nbreak\ttab", "\xc3\xa9\xe2\x82\xac", "\xe2\x80\xa8", "</script>", "",
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    WriteFile(Prefs(), "");
    SetPreference("v", value);
    const std::string text = ReadFile(Prefs());
    EXPECT_EQ(text.find_first_of("<>&\n"), std::string::npos) << text;
    EXPECT_EQ(GetPreference("v", "default"), value.empty() ? "default" : value);
  }
  WriteFile(Prefs(), "");
  SetPreference("v", "a<b>&c\"\xc3\xa9");
  EXPECT_EQ(ReadFile(Prefs()), R"({"v":"a\u003cb\u003e\u0026c\")" "\xc3\xa9\"}");
}

// Reading while the file is missing creates it empty and returns the default passed in.
TEST_F(Preferences, MissingFileIsCreatedEmptyOnFirstRead) {
  DevMode();
  ASSERT_EQ(::unlink(Prefs().c_str()), 0);
  EXPECT_EQ(GetPreference("default_printer", "fallback"), "fallback");
  EXPECT_TRUE(PathExists(Prefs()));
  EXPECT_EQ(ReadFile(Prefs()), "");

  ASSERT_EQ(::unlink(Prefs().c_str()), 0);
  SetPreference("remote_servers", "");
  // Writing while the file is missing also works and gives an object holding just that member.
  EXPECT_EQ(ReadFile(Prefs()), R"({"remote_servers":""})");
  EXPECT_EQ(GetPreference("remote_servers", "none"), "none");  // a stored empty value reads as the default
  // With no default argument, the stored empty value comes back as "".
  EXPECT_EQ(GetPreference("remote_servers"), "");
}

// The file is replaced in one step: a reader never sees it empty or half-written, and the
// file keeps its own mode.
TEST_F(Preferences, RewriteReplacesTheFileInOneStep) {
  // The rewrite must be a replacement: a new inode, the 0600 mode set by chmod carried over, and
  // no leftover temporary file in the data folder.
  DevMode();
  SetPreference("lang", "en_US");
  ASSERT_EQ(::chmod(Prefs().c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(::stat(Prefs().c_str(), &before), 0);

  SetPreference("lang", "pt_BR");
  struct stat after {};
  ASSERT_EQ(::stat(Prefs().c_str(), &after), 0);
  // A different inode means a new file took over the name, rather than the old file being
  // rewritten in place.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(Prefs()), R"({"lang":"pt_BR"})");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(DevData())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"preferences.txt"});
}

// ---------------------------------------------------------------------------------------
// Desktop folders

using DesktopFolders = OwnFolders;

// Each folder is HOME plus a fixed suffix, joined as plain text. A trailing slash in HOME gives a
// double slash, and an empty or unset HOME gives paths that start at "/".
TEST_F(DesktopFolders, BuiltOnHomeWithoutNormalising) {
  LoadDefaultConfig();
  const struct {
    const char* home;  // nullptr: not set
    std::string prefix;
  } homes[] = {{"/h", "/h"}, {"/h/", "/h/"}, {"", ""}, {nullptr, ""}};
  for (const auto& h : homes) {
    SCOPED_TRACE(h.home ? h.home : "(unset)");
    if (h.home) {
      ::setenv("HOME", h.home, 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(GetUserHome(), h.home ? h.home : "");
    EXPECT_EQ(GetUserTempDir(), h.prefix + "/tmp");
    EXPECT_EQ(GetInstallTempDir(), h.prefix + "/tmp/VexiloBrivaxoInstallTemp");
    EXPECT_EQ(GetStartupDir(), h.prefix + "/.config/autostart");
    EXPECT_EQ(GetAppMenuDir(), h.prefix + "/.local/share/applications");
    EXPECT_EQ(GetInstallDir(), h.prefix + "/.local/share/VexiloBrivaxo");
  }
}

TEST_F(DesktopFolders, DesktopFolderAsTheDesktopToolSaysIt) {
  // The test is skipped unless the tool is at this path. The cases below change PATH so that a
  // failing script of the same name, or nothing at all, is found first.
  if (!PathExists("/usr/bin/xdg-user-dir")) GTEST_SKIP() << "xdg-user-dir is not installed";
  const std::string shims = dir_.path() + "/shims";
  const std::string empty = dir_.path() + "/empty";
  MakeDirs(shims);
  MakeDirs(empty);
  // The script prints " oops " and exits with 3, so the result takes the command runner's error
  // form. The expected text keeps the leading space but loses the trailing space and the newline,
  // so only the end of the output is trimmed.
  WriteFile(shims + "/xdg-user-dir", "#!/bin/sh\necho ' oops '\nexit 3\n", 0755);
  MakeDirs(home_ + "/.config");

  const struct {
    std::string name;
    std::string path;       // PATH; empty: unchanged
    std::string user_dirs;  // content of ~/.config/user-dirs.dirs; empty: none
    std::string desktop;
  } cases[] = {
      {"default", "", "", home_ + "/Desktop"},
      {"configured", "", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home_ + "/Schreibtisch"},
      {"failing tool", shims, "", "error code 3 :::  oops"},
      {"missing tool", empty, "", ""},
  };
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("PATH", c.path.empty() ? path.c_str() : c.path.c_str(), 1);
    // Without a user-dirs file the tool answers with its default, HOME/Desktop.
    if (c.user_dirs.empty()) {
      ::unlink((home_ + "/.config/user-dirs.dirs").c_str());
    } else {
      WriteFile(home_ + "/.config/user-dirs.dirs", c.user_dirs);
    }
    EXPECT_EQ(GetDesktopDir(), c.desktop);
  }
}

TEST_F(DesktopFolders, WorkingFolderAndProgramName) {
  EXPECT_EQ(GetWorkingDir(), work_);
  SetArgs({"/opt/x/Vexilo_Brivaxo", "open"});
  // GetCurrentBin is the last path component of the first argument, whether that argument is
  // absolute, relative or a bare name.
  EXPECT_EQ(GetCurrentBin(), "Vexilo_Brivaxo");
  SetArgs({"./Vexilo_Brivaxo"});
  EXPECT_EQ(GetCurrentBin(), "Vexilo_Brivaxo");
  SetArgs({"Vexilo_Brivaxo"});
  EXPECT_EQ(GetCurrentBin(), "Vexilo_Brivaxo");

  // A working folder that was removed can't be named.
  MakeDirs(work_ + "/gone");
  // The folder is removed while it is the working folder, so getcwd fails and GetWorkingDir
  // returns "".
  ASSERT_EQ(::chdir((work_ + "/gone").c_str()), 0);
  ASSERT_EQ(::rmdir((work_ + "/gone").c_str()), 0);
  EXPECT_EQ(GetWorkingDir(), "");
}

// ---------------------------------------------------------------------------------------
// Whole-file helpers

using FileHelpers = OwnFolders;

// CreateDir makes only the last level. A missing parent means nothing happens, an existing folder
// is left alone, and an existing regular file is neither replaced nor altered.
TEST_F(FileHelpers, CreateDirMakesOneLevelAndLeavesWhatExists) {
  const std::string base = dir_.path();
  WriteFile(base + "/plain", "keep");
  const struct {
    std::string path;
    bool is_dir_after;
  } cases[] = {
      {base + "/new", true},
      {base + "/x/y", false},  // missing parent: nothing, silently
      {base + "/new", true},   // already there
  };
  for (const auto& c : cases) {
    CreateDir(c.path);
    EXPECT_EQ(fs::is_directory(c.path), c.is_dir_after) << c.path;
  }
  EXPECT_FALSE(PathExists(base + "/x"));
  CreateDir(base + "/plain");
  EXPECT_EQ(ReadFile(base + "/plain"), "keep");
}

TEST_F(FileHelpers, FileExistsFollowsLinks) {
  const std::string base = dir_.path();
  WriteFile(base + "/f", "");
  ASSERT_EQ(::symlink((base + "/f").c_str(), (base + "/good").c_str()), 0);
  ASSERT_EQ(::symlink((base + "/none").c_str(), (base + "/dangling").c_str()), 0);
  const struct {
    std::string path;
    bool exists;
  } cases[] = {{base + "/f", true},         {base, true},          {base + "/good", true},
               {base + "/dangling", false}, {base + "/none", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(FileExists(c.path), c.exists) << c.path;
}

TEST_F(FileHelpers, PutAndGetContents) {
  const std::string base = dir_.path();
  // The six bytes include a NUL, 0xff and CR LF. The explicit length keeps the string from
  // stopping at the embedded NUL.
  const std::string binary("a\0b\xff\r\n", 6);
  const struct {
    std::string name;
    std::string existing;  // "-": no file before
    std::string text;
  } cases[] = {
      {"new", "-", "hello"},
      {"empty new", "-", ""},
      {"truncated", "a much longer old content", "short"},
      {"emptied", "old", ""},
      {"binary", "-", binary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = base + "/put";
    ::unlink(path.c_str());
    if (c.existing != "-") WriteFile(path, c.existing);
    FilePutContents(path, c.text);
    EXPECT_TRUE(PathExists(path));
    EXPECT_EQ(FileGetContents(path), c.text);
  }
  FilePutBytesContents(base + "/bytes", binary);
  EXPECT_EQ(ReadFile(base + "/bytes"), binary);

  // Relative paths are the working folder's.
  FilePutContents("relative.txt", "here");
  EXPECT_EQ(ReadFile(work_ + "/relative.txt"), "here");
  EXPECT_EQ(FileGetContents("relative.txt"), "here");

  // No folder is created, and reading what isn't a readable file gives nothing.
  FilePutContents(base + "/missing/file", "x");
  EXPECT_FALSE(PathExists(base + "/missing"));
  EXPECT_EQ(FileGetContents(base + "/missing/file"), "");
  // A folder path reads as "", the same as a missing file.
  EXPECT_EQ(FileGetContents(base), "");
}

TEST_F(FileHelpers, NewFilesGetModeBitsBeforeTheMask) {
  const std::string base = dir_.path();
  // umask 022 makes the expected modes predictable: 0644 for plain writes and copies, and the
  // requested 0640 for the atomic write. The old mask is restored straight after.
  const mode_t old_mask = ::umask(022);
  FilePutContents(base + "/put", "x");
  Copy(base + "/put", base + "/copy");
  FilePutContentsAtomic(base + "/atomic", "x", 0640);
  ::umask(old_mask);
  const struct {
    std::string name;
    unsigned mode;
  } cases[] = {{"put", 0644}, {"copy", 0644}, {"atomic", 0640}};
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat((base + "/" + c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.name;
  }
}

TEST_F(FileHelpers, CopyWritesExactlyTheSourceOrNothing) {
  const std::string base = dir_.path();
  WriteFile(base + "/src", "short");
  WriteFile(base + "/dst", "a much longer destination", 0600);
  // Copying over a longer existing file leaves exactly the source text. The destination keeps its
  // 0600 mode instead of taking a new one.
  Copy(base + "/src", base + "/dst");
  EXPECT_EQ(ReadFile(base + "/dst"), "short");
  struct stat st {};
  ASSERT_EQ(::stat((base + "/dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing file keeps its mode

  const struct {
    std::string name;
    std::string from;
  } unreadable[] = {{"missing source", base + "/none"}, {"folder", base}};
  // A source that can't be read, whether missing or a folder, changes nothing: an existing
  // destination keeps its text and no new file is created.
  for (const auto& c : unreadable) {
    Copy(c.from, base + "/dst");
    EXPECT_EQ(ReadFile(base + "/dst"), "short") << c.name;
    Copy(c.from, base + "/never");
    EXPECT_FALSE(PathExists(base + "/never")) << c.name;
  }
}

TEST_F(FileHelpers, DeleteFileRemovesFilesAndEmptyFolders) {
  const std::string base = dir_.path();
  WriteFile(base + "/f", "x");
  MakeDirs(base + "/empty");
  MakeDirs(base + "/full/inner");
  // Files and empty folders are removed. A folder with content stays, and a missing path is
  // ignored without error.
  DeleteFile(base + "/f");
  DeleteFile(base + "/empty");
  DeleteFile(base + "/full");
  DeleteFile(base + "/none");
  EXPECT_FALSE(PathExists(base + "/f"));
  EXPECT_FALSE(PathExists(base + "/empty"));
  EXPECT_TRUE(PathExists(base + "/full/inner"));
}

TEST_F(FileHelpers, AtomicWriteLeavesNoTemporaryFile) {
  const std::string base = dir_.path() + "/atomic";
  MakeDirs(base);
  EXPECT_TRUE(FilePutContentsAtomic(base + "/f", "one"));
  EXPECT_TRUE(FilePutContentsAtomic(base + "/f", "two"));
  EXPECT_EQ(ReadFile(base + "/f"), "two");
  // The atomic write reports false when the folder doesn't exist. In every case only the target
  // file is left in the folder.
  EXPECT_FALSE(FilePutContentsAtomic(base + "/missing/f", "x"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(base)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"f"});
}

TEST_F(FileHelpers, ModificationTimeInWholeSeconds) {
  const std::string path = dir_.path() + "/stamped";
  WriteFile(path, "");
  // Both the access and modification times are set. The modification time is 999999999 ns past the
  // second, and the expected string shows the fraction is dropped, not rounded up.
  const timespec times[2] = {{1700000000, 0}, {1700000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(GetFileModTimeString(path), "1700000000");
  // A missing file gives "".
  EXPECT_EQ(GetFileModTimeString(dir_.path() + "/missing"), "");
}

}  // namespace
}  // namespace vexilo
