// Replies of ONVIF cameras: WS-Discovery matches and SOAP answers parse to values or nothing;
// escaped text is valid UTF-8 without raw XML special or control characters.
#include "core/text.h"
#include "fuzz_util.h"
#include "media/discovery.h"
#include "media/onvif.h"

using namespace zederez;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  (void)media::parseDiscovery(in);
  (void)media::mediaAddress(in);
  (void)media::firstProfile(in);
  (void)media::efficientProfile(in);
  (void)media::streamURI(in);
  std::string escaped = media::xmlText(in);
  FUZZ_CHECK(escaped.find_first_of("<>\"'") == std::string::npos);
  // Invalid UTF-8 and characters XML cannot carry were replaced; tab, line feed and carriage
  // return are escaped.
  FUZZ_CHECK(core::validUTF8(escaped));
  for (char c : escaped) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
  return 0;
}
