#include "bxconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "bxapp.h"
#include "bxbuild.h"
#include "bxjson.h"
#include "bxkeptfile.h"
#include "bxtext.h"

namespace vexilo {

namespace {

// Read by every request, several times, and written only when the language changes: readers
// share the lock, so concurrent requests don't queue behind each other.
std::shared_mutex config_mutex;  // the configuration map
// Shared for a whole read, exclusive for a read-modify-write: a reader never sees a write
// half-way, and readers (every print request) don't queue behind each other.
std::shared_mutex prefs_mutex;  // preferences.txt
std::mutex user_dir_mutex;   // creation of the user data folders
std::mutex counters_mutex;   // the runtime counters
std::mutex log_mutex;        // log.txt: append, size test and truncation together

Values config;
ArrayValues named_maps;
std::map<std::string, int64_t> counters;
std::vector<std::string> program_args;

// Writes all of text to fd in as few calls as the kernel allows.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string PreferencesPath() { return GetUserDir() + "/preferences.txt"; }

// Creates a folder level when missing. Every print request asks for the user data folder, and
// it is there nearly always: seeing that takes no lock, only creating it does.
void MakeFolder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  std::lock_guard<std::mutex> lock(user_dir_mutex);
  ::mkdir(path.c_str(), 0777);
}

std::map<std::string, std::string> DecodePreferences(const std::string& text) {
  return DecodeStringMap(text).value_or(std::map<std::string, std::string>{});
}

// Reads the preferences, creating the file empty when missing (mode 0666 before the umask).
// One open does both. Writes read the file this way, to its very end.
std::map<std::string, std::string> ReadPreferencesFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  return DecodePreferences(text);
}

// Reads of the preferences (several per request: port, language, printers) go through a
// descriptor kept open: a stat and a pread each, the file still read every time. The file
// nearly always holds what it held at the thread's last read; its decoded members are then
// those of that read. The answer stays valid until the thread's next call.
const std::map<std::string, std::string>& ReadPreferencesKept(const std::string& path) {
  static KeptFile file;
  thread_local std::string last_text;
  thread_local std::map<std::string, std::string> last_prefs;
  std::string text = file.Read(path, true);
  if (text != last_text) {  // (no text decodes to no members, as last_prefs starts)
    last_prefs = DecodePreferences(text);
    last_text = std::move(text);
  }
  return last_prefs;
}

}  // namespace

void SetProgramArgs(int argc, char** argv) {
  program_args.assign(argv, argv + argc);
}

const std::vector<std::string>& ProgramArgs() { return program_args; }

void LoadDefaultConfig() {
  Values c;
  c["modulo_id"] = "6";
  c["brivaxo_home"] = std::string(IsLocalhost() ? build::kRemoteUrlDevelopment : build::kRemoteUrlProduction) + "?m=6";
  c["default_printer_host"] = "127.0.0.1";
  c["default_printer_name"] = "";
  c["default_port"] = "8201";
  c["default_lang"] = "en_US";
  c["last_printer"] = "";
  c["cmd_path"] = "C:\\Windows\\system32\\cmd.exe";
  c["remote_url"] = IsLocalhost() ? build::kRemoteUrlDevelopment : build::kRemoteUrlProduction;
  c["title"] = "Vexilo Brivaxo";
  c["title_no_spaces"] = "VexiloBrivaxo";
  std::string lower = c["title_no_spaces"];
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  c["title_no_spaces_lower"] = lower;
  c["title_base"] = "Vexilo Brivaxo";
  c["user_dir"] = "Vexilo Brivaxo";
  c["template"] = "default";
  c["app_name"] = "brivaxo";
  c["default_module"] = "Default";
  c["default_action"] = "Index";
  {
    std::lock_guard lock(config_mutex);
    config = c;  // GetUserDir reads title_no_spaces in development mode
  }

  auto js = std::make_shared<Values>();
  (*js)[NextKey(*js)] = "jquery-3.5.1.min.js";
  (*js)[NextKey(*js)] = "default.js";
  auto ext_mime = std::make_shared<Values>(Values{{"png", "image/png"},
                                                  {"svg", "image/svg+xml"},
                                                  {"css", "text/css"},
                                                  {"js", "text/javascript"},
                                                  {"ico", "image/x-icon"}});
  named_maps.clear();
  named_maps["js"] = js;
  named_maps["ext_mime"] = ext_mime;

  std::string lang = GetPreference("lang", "en_US");
  std::string version = FileGetContents("version");
  std::lock_guard lock(config_mutex);
  config["lang"] = lang;
  config["version"] = version;
}

std::string GetValue(const std::string& key) {
  std::shared_lock lock(config_mutex);
  auto it = config.find(key);
  return it == config.end() ? std::string() : it->second;
}

void SetValue(const std::string& key, const std::string& value) {
  std::lock_guard lock(config_mutex);
  config[key] = value;
}

Values GetValuesCopy() {
  std::shared_lock lock(config_mutex);
  return config;
}

ArrayValues GetArrayValuesCopy() { return named_maps; }

std::string GetCurrentPort() { return GetPreference("port", GetValue("default_port")); }

std::string GetCurrentDir() {
  // Asked twice per print request (both data files live below it); the folder of a running
  // executable doesn't change, so the kernel is asked once.
  static const std::string dir = [] {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string path(buf, static_cast<size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  }();
  return dir;
}

std::string GetBinArg() { return program_args.size() > 1 ? program_args[1] : std::string(); }

bool IsLocalhost() {
  struct stat st;
  return ::stat("islocalhost", &st) == 0;
}

std::string GetUserDir() {
  if (GetBinArg() == "install") return GetCurrentDir() + "/";
  std::string program_data = GetCurrentDir() + "/data";
  MakeFolder(program_data);
  if (!IsLocalhost()) return program_data;
  std::string base = GetUserHome() + "/.local/share/" + GetValue("title_no_spaces");
  MakeFolder(base);
  std::string data = base + "/data";
  MakeFolder(data);
  return data;
}

std::string GetPreference(const std::string& key, const std::string& def) {
  if (GetBinArg() == "install") return "";
  // The folder has its own lock; the preferences lock then covers only the file.
  return GetPreferenceIn(GetUserDir(), key, def);
}

std::string GetPreferenceIn(const std::string& user_dir, const std::string& key, const std::string& def) {
  if (GetBinArg() == "install") return "";
  const std::string path = user_dir + "/preferences.txt";
  std::shared_lock lock(prefs_mutex);
  const auto& prefs = ReadPreferencesKept(path);
  auto it = prefs.find(key);
  if (it != prefs.end() && !it->second.empty()) return it->second;
  return def;
}

void SetPreference(const std::string& key, const std::string& value) {
  std::lock_guard lock(prefs_mutex);
  std::string path = PreferencesPath();
  auto prefs = ReadPreferencesFile(path);
  prefs[key] = value;
  std::string text = EncodeJson(nlohmann::json(prefs));
  if (text.empty()) return;  // encoding failed: keep the file as it was
  // A crash or a full disk must never leave the preferences empty or half-written.
  FilePutContentsAtomic(path, text, 0666);
}

void SetGlobalInt64(const std::string& name, int64_t value) {
  std::lock_guard<std::mutex> lock(counters_mutex);
  counters[name] = value;
}

int64_t GetGlobalInt64(const std::string& name) {
  std::lock_guard<std::mutex> lock(counters_mutex);
  auto it = counters.find(name);
  return it == counters.end() ? 0 : it->second;
}

std::string NextKey(const Values& map) {
  // The character whose code is the number of entries, in UTF-8.
  uint32_t cp = static_cast<uint32_t>(map.size());
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::vector<std::string> GetOrderedKeys(const Values& map) {
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (const auto& [k, v] : map) keys.push_back(k);  // std::map keeps byte order already
  return keys;
}

void Log(const std::string&) {}
void LogError(const std::string&) {}

void LogPublic(const std::string& message) {
  WriteAll(1, "Public:  " + message + "\n");
  LogToFile(message);
}

void LogToFile(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = std::string(stamp) + ": " + message + "\r\n";
  std::string path = GetCurrentDir() + "/log.txt";

  std::lock_guard<std::mutex> lock(log_mutex);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  WriteAll(fd, line);
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 500000) {
    if (::ftruncate(fd, 0) != 0) LogError("log truncation failed");
  }
  ::close(fd);
}

void LogErrorPublic(const std::string& error) { WriteAll(1, "Error:  " + error + "\n"); }

}  // namespace vexilo
