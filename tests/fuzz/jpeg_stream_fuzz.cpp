// ffmpeg's output or an MJPEG body split into JPEG images: every image handed on starts with
// FF D8, ends with FF D9 and stays under the image limit; reading ends with the reader's error.
#include <algorithm>
#include <cstring>

#include "fuzz_util.h"
#include "media/media_decode.h"

using namespace zederez;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of the pieces the stream arrives in.
  const size_t piece = 1 + data[0] % 64;
  std::string_view in = fuzz::text(data + 1, size - 1);
  size_t pos = 0;
  media::ReadFn read = [&](char* buf, size_t n) -> core::Result<size_t> {
    if (pos == in.size()) return media::kEndOfStream;
    size_t k = std::min({n, piece, in.size() - pos});
    std::memcpy(buf, in.data() + pos, k);
    pos += k;
    return k;
  };
  size_t total = 0;
  core::Error err = media::readJPEGs(read, [&](std::string&& jpeg) {
    FUZZ_CHECK(jpeg.size() >= 4 && jpeg.size() <= media::kMaxImageBytes);
    FUZZ_CHECK(jpeg.compare(0, 2, "\xFF\xD8") == 0);
    FUZZ_CHECK(jpeg.compare(jpeg.size() - 2, 2, "\xFF\xD9") == 0);
    total += jpeg.size();
  });
  FUZZ_CHECK(core::is(err, media::kEndOfStream) || core::is(err, media::kOversizedImage));
  FUZZ_CHECK(total <= in.size());
  return 0;
}
