// The router's path cleaning: a redirect target is itself clean, so a client that follows
// the 301 reaches the dispatcher, and no segment of it is empty, "." or "..".
#include "bxserver.h"
#include "bxtext.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::string clean = vexilo::CleanPathRedirect(path);
  if (clean.empty()) return 0;  // already clean: the handler sees it as it is

  FUZZ_CHECK(clean != path);
  FUZZ_CHECK(clean[0] == '/');
  FUZZ_CHECK(vexilo::CleanPathRedirect(clean).empty());
  const auto segments = vexilo::SplitString(clean.substr(1), "/");
  for (size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    FUZZ_CHECK(segments[i] != "." && segments[i] != "..");
    FUZZ_CHECK(!segments[i].empty() || last);  // only a trailing "/" leaves an empty piece
  }
  return 0;
}
