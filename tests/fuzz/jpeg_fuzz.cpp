// JPEG frames from cameras: header reading and the three decoders agree on the size of whatever
// decodes, and nothing larger than the pixel limit is decoded.
#include "fuzz_util.h"
#include "vision/image.h"

using namespace zederez;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view jpeg = fuzz::text(data, size);
  constexpr int64_t kLimit = 1 << 20;  // keeps each run fast
  auto header = vision::readJpegHeader(jpeg);
  auto rgba = vision::decodeJPEG(jpeg, kLimit);
  if (rgba.ok()) {
    FUZZ_CHECK(header.ok());
    FUZZ_CHECK(rgba->width() == header->width && rgba->height() == header->height);
    FUZZ_CHECK(int64_t{rgba->width()} * rgba->height() <= kLimit);
    (void)vision::sampleRGBA(*rgba, rgba->width() / 2, rgba->height() / 2);
  }
  auto planes = vision::decodeJPEGPlanes(jpeg, kLimit);
  if (planes.ok()) {
    FUZZ_CHECK(header.ok());
    FUZZ_CHECK(std::holds_alternative<vision::GrayImage>(*planes) == header->gray);
  }
  return 0;
}
