// Text from outside (workspace timestamps, chat and model text cut to limits): RFC 3339 times
// parse to an instant that formats and parses back to itself, and cuts are bounded prefixes that
// keep valid UTF-8 valid.
#include "core/text.h"
#include "fuzz_util.h"

using namespace zederez;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t n = data[0];
  std::string_view in = fuzz::text(data + 1, size - 1);

  auto t = core::parseRFC3339(in);
  if (t.ok()) {
    auto back = core::parseRFC3339(core::formatRFC3339(*t));
    FUZZ_CHECK(back.ok() && *back == *t);
  }

  const bool valid = core::validUTF8(in);
  std::string_view cut8 = core::utf8Cut(in, n);
  FUZZ_CHECK(in.substr(0, cut8.size()) == cut8);
  FUZZ_CHECK(core::utf8Count(cut8) <= n);
  FUZZ_CHECK(!valid || core::validUTF8(cut8));
  std::string_view cut16 = core::utf16Cut(in, n);
  FUZZ_CHECK(in.substr(0, cut16.size()) == cut16);
  FUZZ_CHECK(core::utf16Count(cut16) <= n);
  FUZZ_CHECK(!valid || core::validUTF8(cut16));
  (void)core::utf8Count(in);
  (void)core::utf16Count(in);
  return 0;
}
