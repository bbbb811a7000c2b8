// The /update page: downloads the latest build, checks its signature, extracts it beside
// the executable and hands over to Update.sh, which restarts the agent.
#include <sodium.h>

#include <mutex>

#include "build_linux.h"
#include "bxapp.h"
#include "bxblocking.h"
#include "bxbuild.h"
#include "bxconfig.h"
#include "bxnet.h"
#include "bxrequest.h"
#include "bxupdate.h"
#include "bxzip.h"

namespace vexilo {

namespace {

constexpr const char* kUpdated = "Updated. Restarting app now...";
constexpr const char* kFailed = "Update failed. The running version stays.";

// One update at a time: two would extract into the same folder and start two scripts.
std::mutex update_mutex;

std::string InstallerName() {
  return std::string("Installer_") + "Vexilo" + "_Brivaxo_v" + build::kAppVersion + "_" + "Linux" + ".zip";
}

std::string DownloadUrl() {
  return std::string(build::kRemoteUrlProduction) + "/download/vexilo/v" + build::kAppVersion + "/latest/" +
         InstallerName();
}

std::string ExecutableName() {
  std::string name = GetValue("title");
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name;
}

// Gives the reason when the update can't go ahead, empty when Update.sh may run.
std::string FetchAndExtract(const std::string& program, const std::string& name) {
  const std::string url = DownloadUrl();
  const std::string archive = DoRequest({{"url", url}});
  const std::string archive_path = program + "/latest_version.zip";
  FilePutContents(archive_path, archive);
  if (archive.empty()) return "download failed";

  const std::string signature = DoRequest({{"url", url + ".sig"}});
  if (signature.empty()) return "signature download failed";
  if (!VerifyUpdateArchive(archive, signature, build::kUpdatePublicKeyHex)) return "signature check failed";

  const std::string destination = program + "/latest_version";
  LogPublic("Extract: " + archive_path);
  LogPublic("Destination: " + destination);
  const std::string error = Unzip(archive_path, destination);
  if (!error.empty()) return error;
  // Without the new executable the script would only stop the agent and start it again.
  if (!FileExists(destination + "/" + name)) return "the archive holds no " + name;
  return "";
}

}  // namespace

bool VerifyUpdateArchive(const std::string& archive, const std::string& signature, const std::string& public_key_hex) {
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) return false;
  if (signature.size() != crypto_sign_BYTES) return false;
  if (public_key_hex.size() != 2 * crypto_sign_PUBLICKEYBYTES) return false;
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  size_t key_size = 0;
  if (sodium_hex2bin(key, sizeof key, public_key_hex.data(), public_key_hex.size(), nullptr, &key_size, nullptr) != 0 ||
      key_size != sizeof key) {
    return false;
  }
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(archive.data()), archive.size(),
                                     key) == 0;
}

std::string UpdateScriptText(const std::string& program, const std::string& name) {
  return "\n"
         "killall " + name + "\n"
         "cp \"" + program + "/latest_version/" + name + "\" \"" + program + "/" + name + "\"\n"
         "cd \"" + program + "\"\n" +
         program + "/" + name + " open\n";
}

std::string Context::Update_Index() {
  BlockingScope waits;  // for a running update, then for the download
  std::lock_guard<std::mutex> lock(update_mutex);
  const std::string program = GetCurrentDir();
  const std::string name = ExecutableName();

  const std::string failure = FetchAndExtract(program, name);
  if (!failure.empty()) {
    LogPublic("Update failed: " + failure);
    return kFailed;
  }

  const std::string script = program + "/Update.sh";
  FilePutContents(script, UpdateScriptText(program, name));
  RunCommand2({"chmod", "+x", script});
  StartDetached({"nohup", script});
  return kUpdated;
}

}  // namespace vexilo
