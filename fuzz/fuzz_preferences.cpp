// The preferences store on arbitrary file content: reads give the stored text or the
// default, a write keeps every member that did decode, and the file it leaves is the
// compact JSON object that decodes back to the same members.
#include "bxapp.h"
#include "bxconfig.h"
#include "bxjson.h"
#include "fuzz_common.h"

using namespace vexilo;

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  fuzz::StartAgentState((*argv)[0]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto decoded = DecodeStringMap(text);
  if (decoded) {
    const std::string encoded = EncodeJson(nlohmann::json(*decoded));
    FUZZ_CHECK(!encoded.empty());
    FUZZ_CHECK(DecodeStringMap(encoded) == decoded);
  }

  const std::string path = GetUserDir() + "/preferences.txt";
  FilePutContents(path, text);
  const auto members = decoded.value_or(std::map<std::string, std::string>{});
  const auto lang = members.find("lang");
  const std::string expected = lang != members.end() && !lang->second.empty() ? lang->second : "en_US";
  FUZZ_CHECK(GetPreference("lang", "en_US") == expected);

  SetPreference("last_printer", "Label <&>");
  const auto after = DecodeStringMap(FileGetContents(path));
  FUZZ_CHECK(after.has_value());
  auto want = members;
  want["last_printer"] = "Label <&>";
  FUZZ_CHECK(*after == want);
  FUZZ_CHECK(GetPreference("last_printer") == "Label <&>");
  return 0;
}
