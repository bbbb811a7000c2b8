// printers.json and the JSON lists that other agents and the remote service send: a list
// that decodes survives a write and a read unchanged, and the cache never writes a file
// that it could not read back.
#include "bxapp.h"
#include "bxconfig.h"
#include "bxjson.h"
#include "bxprint.h"
#include "fuzz_common.h"

using namespace vexilo;

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  fuzz::StartAgentState((*argv)[0]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto rows = DecodeRows(text);
  if (rows) {
    const std::string encoded = EncodeRows(*rows);
    FUZZ_CHECK(encoded.find_first_of("<>&") == std::string::npos);
    FUZZ_CHECK(DecodeRows(encoded) == rows);
  }
  if (const auto hosts = DecodeStringList(text)) {
    FUZZ_CHECK(DecodeStringList(EncodeJson(nlohmann::json(*hosts))) == hosts);
  }

  // Start from the reset state, load the file as it is, write the list back.
  ClearAvailablePrintersCache();
  const std::string path = GetUserDir() + "/printers.json";
  FilePutContents(path, text);
  LoadPrintersCacheFromFile();
  SavePrintersCacheToFile();
  const auto saved = DecodeRows(FileGetContents(path));
  FUZZ_CHECK(saved.has_value());
  if (rows) FUZZ_CHECK(*saved == *rows);
  return 0;
}
