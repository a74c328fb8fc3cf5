// Strict Base64: whatever decodes is the one canonical encoding of its bytes, and any bytes
// survive encoding.
#include "fuzz_util.h"
#include "link/base64.h"

using namespace zederez;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto decoded = link::base64Decode(in);
  if (decoded.ok()) FUZZ_CHECK(link::base64Encode(*decoded) == in);
  auto back = link::base64Decode(link::base64Encode(in));
  FUZZ_CHECK(back.ok() && *back == in);
  return 0;
}
