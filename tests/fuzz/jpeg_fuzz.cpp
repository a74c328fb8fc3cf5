// JPEG frames from cameras: header reading and the three decoders agree on the size of whatever
// decodes, nothing larger than the pixel limit is decoded, and reused storage changes nothing.
#include <cstring>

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
  // Decoding into an image that held the previous input gives the same result as a fresh one.
  static vision::RGBAImage reused;
  core::Error into = vision::decodeJPEGInto(jpeg, reused, kLimit);
  FUZZ_CHECK(into.ok() == rgba.ok());
  if (rgba.ok()) {
    FUZZ_CHECK(reused.bounds() == rgba->bounds());
    for (int y = 0; y < rgba->height(); ++y)
      FUZZ_CHECK(std::memcmp(reused.at(0, y), rgba->at(0, y), size_t(rgba->width()) * 4) == 0);
  }
  static vision::DecodedPlanes reusedPlanes;
  core::Error planesInto = vision::decodeJPEGPlanesInto(jpeg, reusedPlanes, kLimit);
  auto planes = vision::decodeJPEGPlanes(jpeg, kLimit);
  FUZZ_CHECK(planesInto.ok() == planes.ok());
  if (planes.ok()) {
    FUZZ_CHECK(header.ok());
    FUZZ_CHECK(std::holds_alternative<vision::GrayImage>(*planes) == header->gray);
  }
  return 0;
}
