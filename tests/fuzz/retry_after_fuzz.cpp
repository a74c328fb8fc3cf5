// Retry-After header values from the workspace: every value gives a wait of 1 second to 1 hour.
#include <chrono>
#include <cstring>

#include "fuzz_util.h"
#include "link/cloud.h"

using namespace zederez;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  // The first 8 bytes pick "now" (any instant, also far from today); the rest is the header.
  int64_t seconds;
  std::memcpy(&seconds, data, sizeof seconds);
  seconds %= int64_t{1} << 33;  // system_clock holds about 292 years either side of 1970
  core::WallTime now{std::chrono::seconds(seconds)};
  std::string header(fuzz::text(data + 8, size - 8));
  core::Duration wait = link::retryAfterWait(&header, now);
  FUZZ_CHECK(wait >= std::chrono::seconds(1) && wait <= std::chrono::hours(1));
  return 0;
}
