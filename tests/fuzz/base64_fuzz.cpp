// Strict Base64: whatever decodes is the one canonical encoding of its bytes, and any bytes
// survive encoding.
#include "core/encoding.h"
#include "fuzz_util.h"

using namespace zederez;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto decoded = core::base64Decode(in);
  if (decoded.ok()) FUZZ_CHECK(core::base64Encode(*decoded) == in);
  auto back = core::base64Decode(core::base64Encode(in));
  FUZZ_CHECK(back.ok() && *back == in);
  return 0;
}
