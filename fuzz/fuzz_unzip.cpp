// Unzip on arbitrary archives: nothing is written outside the destination, nothing below it
// is a symbolic link, and the process survives.
//
// One outcome is left out on purpose: an archive whose file entry stands where a later
// entry needs a folder makes Unzip end the process (exit status 1), as the self-update
// requires. Such archives are recognised below and not extracted.
#include <sys/stat.h>
#include <zip.h>

#include "bxzip.h"
#include "bxtext.h"
#include "fuzz_common.h"

namespace fs = std::filesystem;

namespace {

// The entry's path below the destination, cleaned as Unzip cleans it; empty when skipped.
std::vector<std::string> CleanParts(const std::string& name) {
  std::vector<std::string> parts;
  if (name.empty() || name[0] == '/') return parts;
  for (const auto& part : vexilo::SplitString(name, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return parts;
}

bool IsPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() < b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// True when extracting the archive would need a folder where a file entry goes, or a name
// longer than a folder entry can hold: the cases in which Unzip ends the process.
bool EndsTheProcess(const std::string& archive) {
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, nullptr);
  if (zip == nullptr) return false;
  std::vector<std::vector<std::string>> files, all;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
    const std::string name = raw ? raw : "";
    auto parts = CleanParts(name);
    for (const auto& part : parts) {
      if (part.size() > 255) {
        zip_discard(zip);
        return true;
      }
    }
    if (!name.empty() && name.back() != '/') files.push_back(parts);
    all.push_back(std::move(parts));
  }
  zip_discard(zip);
  for (const auto& file : files) {
    for (const auto& other : all) {
      if (IsPrefix(file, other)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  vexilo::fuzz::StartAgentState((*argv)[0]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = vexilo::fuzz::ScratchDir() + "/unzip";
  const std::string archive = vexilo::fuzz::ScratchDir() + "/archive.zip";
  const std::string dest = root + "/dest";
  vexilo::fuzz::WriteText(archive, std::string(reinterpret_cast<const char*>(data), size));
  if (EndsTheProcess(archive)) return 0;
  fs::create_directories(root);
  vexilo::fuzz::WriteText(root + "/canary", "canary");

  vexilo::Unzip(archive, dest);

  // Beside the destination nothing changed.
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename();
    FUZZ_CHECK(name == "dest" || name == "canary");
  }
  std::error_code error;
  FUZZ_CHECK(fs::file_size(root + "/canary", error) == 6);
  if (fs::exists(dest)) {
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
      FUZZ_CHECK(!entry.is_symlink());
    }
  }
  fs::remove_all(root);
  return 0;
}
