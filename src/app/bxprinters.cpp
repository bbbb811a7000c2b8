// The printer list: local CUPS queues from lpstat, the printers of other agents, and the
// cache that keeps them in memory and in printers.json.
#include <arpa/inet.h>

#include <mutex>

#include "build_linux.h"
#include "bxapp.h"
#include "bxconfig.h"
#include "bxkeptfile.h"
#include "bxnet.h"
#include "bxprint.h"
#include "bxtext.h"
#include "bxtranslate.h"

namespace vexilo {

namespace {

// Guards cache_list and printers.json. Never held while lpstat or other agents are asked:
// an agent's list request can come back to this agent.
std::mutex cache_mutex;
Array cache_list;
// The text of printers.json that cache_list was decoded from, or empty. The file is read for
// every list, and nearly always holds what it held last time: then decoding it again would
// only give cache_list once more.
std::string cache_list_text;

std::string CachePath() { return GetUserDir() + "/printers.json"; }

void LoadLocked(const std::string& path = CachePath()) {
  // Every list request loads the file: through a descriptor kept open (a stat and a pread).
  static KeptFile file;
  std::string text = file.Read(path);
  if (text.empty() || text == cache_list_text) return;
  if (auto rows = DecodeRows(text)) {
    cache_list = std::move(*rows);
    cache_list_text = std::move(text);
  }
}

void SaveLocked() { FilePutContents(CachePath(), EncodeRows(cache_list)); }

bool IsHostLabelChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

}  // namespace

void LoadPrintersCacheFromFile() {
  std::lock_guard<std::mutex> lock(cache_mutex);
  LoadLocked();
}

void SavePrintersCacheToFile() {
  std::lock_guard<std::mutex> lock(cache_mutex);
  SaveLocked();
}

void ResetPrintersCacheFile() {
  std::lock_guard<std::mutex> lock(cache_mutex);
  FilePutContents(CachePath(), "");
}

void ClearAvailablePrintersCache() {
  std::lock_guard<std::mutex> lock(cache_mutex);
  FilePutContents(CachePath(), "");
  cache_list.clear();
  cache_list_text.clear();
}

Array GetAvailablePrinters(bool ask_remote) {
  // Every page that lists printers comes here: the folder is found before the lock is taken,
  // so the lock covers only the file and the list.
  return GetAvailablePrintersIn(GetUserDir(), ask_remote);
}

Array GetAvailablePrintersIn(const std::string& user_dir, bool ask_remote) {
  const std::string path = user_dir + "/printers.json";
  {
    std::lock_guard<std::mutex> lock(cache_mutex);
    LoadLocked(path);
    if (!cache_list.empty()) return cache_list;
  }
  // Another agent asking for our own printers (skip_remote) must not make us ask the other
  // agents in turn: two agents that name each other would ask each other forever. Give the
  // local queues and leave the cache for a full refresh.
  if (!ask_remote) return GetAvailablePrintersLinux();
  LogPublic("Printers cache empty, do refresh");
  Array rows = GetAvailablePrintersLinux();
  GetAvailableRemotePrinters(rows);
  std::lock_guard<std::mutex> lock(cache_mutex);
  cache_list = rows;
  cache_list_text.clear();
  SaveLocked();
  return rows;
}

Array GetAvailablePrintersLinux() {
  std::string text = RunCommand2({"bash", "-c", "SOFTWARE= LANG=C lpstat -p | grep '^printer' | awk '{print $2}'"});
  Array rows;
  for (const auto& piece : SplitString(text, "\n")) {
    std::string name = TrimSpaces(piece);
    if (name.empty() || name.rfind("lpstat: ", 0) == 0) continue;
    rows.push_back({{"Name", name}, {"Host", ""}, {"ShareName", ""}, {"Shared", "1"}});
  }
  return rows;
}

std::vector<std::string> SplitRemoteServers(const std::string& text) {
  return SplitString(ReplaceAll(text, "\r\n", "|sep|"), "|sep|");
}

bool IsPlainHost(const std::string& entry) {
  if (entry.empty() || entry.size() > 253) return false;
  if (entry.front() == '[') {
    if (entry.size() < 3 || entry.back() != ']') return false;
    in6_addr a{};
    return ::inet_pton(AF_INET6, entry.substr(1, entry.size() - 2).c_str(), &a) == 1;
  }
  // A host name or a dotted IPv4 address: labels of letters, digits, "-" and "_".
  for (const auto& label : SplitString(entry, ".")) {
    if (label.empty() || label.size() > 63) return false;
    for (char c : label)
      if (!IsHostLabelChar(c)) return false;
  }
  return true;
}

void GetAvailableRemotePrinters(Array& rows) {
  std::string servers = GetPreference("remote_servers");
  if (servers.empty()) return;
  for (const auto& entry : SplitRemoteServers(servers)) {
    // Only plain hosts reach an address: a crafted entry can't point a request elsewhere.
    if (!IsPlainHost(entry)) continue;
    std::string answer = TrimSpaces(
        DoRequest({{"url", "http://" + entry + ":8201/print/list?skip_remote=1"}, {"timeout", "5"}}));
    auto list = DecodeRows(answer);
    if (!list) continue;
    for (const auto& element : *list) {
      auto it = element.find("name");
      std::string name = it == element.end() ? std::string() : it->second;
      rows.push_back({{"Name", name + " @" + entry},
                      {"Host", ""},
                      {"ShareName", ""},
                      {"Shared", "1"},
                      {"RemoteName", name},
                      {"RemoteHost", entry}});
    }
  }
}

void DetectRemoteHosts() {
  std::string answer = TrimSpaces(DoRequest({{"url", GetValue("remote_url") + "/api/hosts"}, {"timeout", "7"}}));
  auto hosts = DecodeStringList(answer);
  if (!hosts) return;
  std::vector<std::string> live;
  for (const auto& host : *hosts) {
    if (!IsPlainHost(host)) continue;
    std::string probe = TrimSpaces(DoRequest({{"url", "http://" + host + ":8201/running"}, {"timeout", "5"}}));
    if (probe == "1") live.push_back(host);
  }
  std::string stored = GetPreference("remote_servers");
  auto old_entries = SplitRemoteServers(stored);
  std::string hostname = GetHostname();
  std::string result = stored;
  for (const auto& host : live) {
    if (host == hostname || InArrayString(host, old_entries)) continue;
    result += "\r\n" + host;
  }
  SetPreference("remote_servers", TrimSpaces(result));
  ClearAvailablePrintersCache();
}

}  // namespace vexilo
