// Base64 decoding and the PDF signature test that choose between a raw job and a PDF job.
// A text taken as a PDF is exactly the standard Base64 of the decoded bytes, give or take
// the line breaks that are skipped.
#include <sodium.h>

#include "bxprint.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string pdf;
  if (!vexilo::DecodePdf(text, pdf)) {
    FUZZ_CHECK(pdf.empty());
    return 0;
  }
  FUZZ_CHECK(pdf.rfind("%PDF-", 0) == 0);

  std::string encoded(sodium_base64_ENCODED_LEN(pdf.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);  // the terminating NUL
  std::string stripped;
  for (char c : text)
    if (c != '\r' && c != '\n') stripped += c;
  FUZZ_CHECK(encoded == stripped);
  return 0;
}
