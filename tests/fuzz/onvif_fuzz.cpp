// Replies of ONVIF cameras: WS-Discovery matches and SOAP answers parse to values or nothing;
// escaped text never carries raw XML special characters.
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
  return 0;
}
