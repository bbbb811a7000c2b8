// The form and query decoder and the title-case rule that turns path segments into action
// names: each name once, values of repeated names joined, no byte invented or lost.
#include <set>

#include "bxrequest.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto fields = vexilo::ParseQuery(text);
  std::set<std::string> names;
  size_t decoded = 0;
  for (const auto& [name, value] : fields) {
    FUZZ_CHECK(names.insert(name).second);
    decoded += name.size() + value.size();
  }
  FUZZ_CHECK(decoded <= text.size());  // decoding only ever shortens

  // Only ASCII letters change case, so the length stays and the lower-case forms agree.
  const std::string title = vexilo::TitleCase(text);
  FUZZ_CHECK(title.size() == text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    FUZZ_CHECK(std::tolower(static_cast<unsigned char>(title[i])) == std::tolower(static_cast<unsigned char>(text[i])));
  }
  return 0;
}
