// Sync replies and processing records from the workspace: any bytes decode to a value or an
// error, and the encoding of what decodes is stable.
#include "fuzz_util.h"
#include "link/records.h"

using namespace zederez;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto sync = link::decodeSyncLenient(in);
  if (sync.ok()) {
    // The encoding may fill in defaults (a missing payload is sent as {}), but what it writes
    // decodes to a value that encodes the same way again.
    std::string encoded = link::encodeSync(*sync);
    auto again = link::decodeSyncLenient(encoded);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(link::encodeSync(*again) == encoded);
    link::Sync previous = *sync;
    (void)link::acceptSync(previous, *sync);
    for (const auto& c : sync->cameras) (void)link::encodeCamera(c);
  }
  auto strict = link::decodeSync(in);
  FUZZ_CHECK(!strict.ok() || (sync.ok() && strict->protocolVersion == link::kProtocolVersion));
  (void)link::decodeProcessing(in);
  return 0;
}
