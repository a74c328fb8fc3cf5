/*
 * Checks JPEG encoding and decoding, colour sampling across image layouts, and clipped fills.
 * Synthetic pictures are encoded by the project's encoder or by TurboJPEG directly, and some tests
 * then damage the bytes before decoding. Good and bad data are decoded in turn on one thread,
 * because state left over from an earlier call shows only in such a sequence. Sampled colours are
 * 16-bit, where an 8-bit value v becomes v * 257, so the tests divide by 257 to compare in 8-bit
 * levels.
 */
#include "vision/image.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "frames.h"

namespace zederez::vision {
namespace {

// A gradient with some texture, so a wrong stride or channel order shows.
RGBAImage gradient(int w, int h, bool checker = true) {
  RGBAImage img(Rect{0, 0, w, h});
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      // Red runs from 0 at the left edge to 255 at the right; std::max avoids a division by zero
      // when the image is one pixel wide.
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
      // Blue alternates between 128 and 168 in 8 x 8 squares; without the checker it stays at 128
      // and only the smooth ramps remain.
      p[2] = static_cast<uint8_t>(128 + (checker ? ((x / 8 + y / 8) % 2) * 40 : 0));
      p[3] = 255;
    }
  }
  return img;
}

// Encodes with TurboJPEG directly, for layouts our encoder does not make.
std::string tjEncode(const RGBAImage& img, int subsamp, int pixelFormat = TJPF_RGBX) {
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0, TurboJPEG allocates the output itself. Quality 100 keeps the
  // loss small, so differences seen later come mainly from the decoding paths.
  int rc = tjCompress2(h, img.data(), img.width(), img.stride(), img.height(), pixelFormat, &out,
                       &size, subsamp, 100, 0);
  std::string bytes = rc == 0 ? std::string(reinterpret_cast<char*>(out), size) : "";
  // The bytes are already copied into the string, and a buffer allocated by TurboJPEG has to go
  // back through tjFree.
  tjFree(out);
  tjDestroy(h);
  return bytes;
}

int maxDiff(const RGBAImage& a, const RGBAImage& b) {
  int worst = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      // Alpha is left out. The loop uses the size of `a` and starts at (0, 0), so `b` must cover
      // at least the same area.
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(a.at(x, y)[c] - b.at(x, y)[c]));
    }
  }
  return worst;
}

TEST(JpegTest, EncodeDecodeRoundTripKeepsSizeAndPixels) {
  const RGBAImage src = gradient(97, 61);  // odd sizes: partial MCUs and chroma blocks
  auto jpeg = encodeJPEG(src, 95);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
  auto head = readJpegHeader(*jpeg);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->width, 97);
  EXPECT_EQ(head->height, 61);
  EXPECT_FALSE(head->gray);

  auto back = decodeJPEG(*jpeg);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->bounds(), (Rect{0, 0, 97, 61}));
  EXPECT_LE(maxDiff(src, *back), 24);
  EXPECT_EQ(back->pixel(50, 30).a, 255);  // decoded frames are opaque
}

TEST(JpegTest, QualityChangesTheEncoding) {
  const RGBAImage src = gradient(128, 128);
  auto low = encodeJPEG(src, 20), high = encodeJPEG(src, 95);
  ASSERT_TRUE(low.ok() && high.ok());
  EXPECT_LT(low->size(), high->size());
  // 0 and 101 sit just outside the 1 to 100 quality scale, and an image without pixels has nothing
  // to encode; all three must come back as errors.
  EXPECT_FALSE(encodeJPEG(src, 0).ok());
  EXPECT_FALSE(encodeJPEG(src, 101).ok());
  EXPECT_FALSE(encodeJPEG(RGBAImage(), 85).ok());
}

// The same JPEG with the first frame header claiming another size.
std::string withSize(std::string jpeg, int w, int h) {
  // FF C0 starts a baseline frame header. Two marker bytes, two length bytes and one precision
  // byte come before the sizes, so the height is at offset 5 and the width at offset 7, high byte
  // first.
  size_t at = jpeg.find("\xFF\xC0");
  if (at == std::string::npos) return {};
  jpeg[at + 5] = static_cast<char>(h >> 8);
  jpeg[at + 6] = static_cast<char>(h & 255);
  jpeg[at + 7] = static_cast<char>(w >> 8);
  jpeg[at + 8] = static_cast<char>(w & 255);
  return jpeg;
}

TEST(JpegTest, BadDataIsAnErrorNotACrash) {
  const std::string good = test::jpegOf(gradient(64, 48));
  const std::vector<std::string> bad = {"",
                                        "not a jpeg",
                                        good.substr(0, 2),
                                        good.substr(0, good.size() / 2),
                                        std::string("\xff\xd8\xff\xe0", 4),
                                        withSize(good, 0, 16),
                                        withSize(good, 16, 0)};
  for (const auto& b : bad) {
    EXPECT_FALSE(decodeJPEG(b).ok()) << b.size();
    // A failed image must not spoil the next good one on the same thread.
    EXPECT_TRUE(decodeJPEG(good).ok()) << "after " << b.size();
    // The same object receives the failed decode and then the good one, so whatever the failure
    // leaves in it must not disturb its reuse.
    DecodedPlanes planes;
    EXPECT_FALSE(decodeJPEGPlanesInto(b, planes).ok()) << b.size();
    EXPECT_TRUE(decodeJPEGPlanesInto(good, planes).ok()) << "after " << b.size();
    EXPECT_TRUE(readJpegHeader(good).ok()) << "after " << b.size();
  }
}

// The JPEG without the segments of `marker` (tables a decoder would otherwise read from it).
std::string withoutSegments(const std::string& jpeg, uint8_t marker) {
  // The first two bytes are the start-of-image marker, which has no length field, so they are
  // copied before the segment walk begins.
  std::string out = jpeg.substr(0, 2);
  size_t i = 2;
  while (i + 4 <= jpeg.size() && static_cast<uint8_t>(jpeg[i]) == 0xFF) {
    const auto m = static_cast<uint8_t>(jpeg[i + 1]);
    // The length counts its own two bytes but not the two marker bytes, so a segment takes len + 2
    // bytes: a length of 67 means 69 bytes to copy or skip.
    const size_t len = (static_cast<uint8_t>(jpeg[i + 2]) << 8) | static_cast<uint8_t>(jpeg[i + 3]);
    if (m == 0xDA) return out + jpeg.substr(i);  // start of scan: the rest is image data
    if (m != marker) out += jpeg.substr(i, len + 2);
    i += len + 2;
  }
  return out;
}

TEST(JpegTest, AFrameWithoutTablesNeverBorrowsThoseOfAnEarlierFrame) {
  // No quantisation tables: undecodable on its own, whatever was decoded before on the thread.
  const std::string tableless = withoutSegments(test::jpegOf(gradient(32, 16)), 0xDB);
  const std::string other = tjEncode(gradient(32, 16, false), TJSAMP_420);
  ASSERT_FALSE(decodeJPEG(tableless).ok());
  const std::vector<std::pair<const char*, std::function<bool()>>> earlier = {
      {"rgba decode", [&] { return decodeJPEG(other).ok(); }},
      {"planes decode",
       [&] {
         DecodedPlanes p;
         return decodeJPEGPlanesInto(other, p).ok();
       }},
      {"header", [&] { return readJpegHeader(other).ok(); }},
  };
  for (const auto& [what, use] : earlier) {
    ASSERT_TRUE(use()) << what;
    EXPECT_FALSE(decodeJPEG(tableless).ok()) << "after " << what;
    // Repeated because the RGBA decode just above may have replaced the state that the planes
    // decode is meant to be tested against.
    ASSERT_TRUE(use()) << what;
    DecodedPlanes planes;
    EXPECT_FALSE(decodeJPEGPlanesInto(tableless, planes).ok()) << "after " << what;
  }
}

TEST(JpegTest, OversizedFramesAreRefusedBeforeDecoding) {
  // 8192 x 2000 is over 16 million pixels; 8193 is over the side limit.
  RGBAImage wide(Rect{0, 0, 8192, 2000});
  // 8192 * 2000 is 16,384,000 pixels and both sides are within the side limit, so only the pixel
  // count can cause the refusal.
  auto jpeg = encodeJPEG(wide, 50);
  ASSERT_TRUE(jpeg.ok());
  EXPECT_FALSE(decodeJPEG(*jpeg).ok());
  EXPECT_TRUE(decodeJPEG(*jpeg, int64_t{8192} * 2000).ok());  // a caller may allow more
  // 16 * 8193 is just 131,088 pixels, so here the side limit alone decides; one row fewer is
  // accepted below.
  RGBAImage tall(Rect{0, 0, 16, 8193});
  EXPECT_FALSE(decodeJPEG(test::jpegOf(tall)).ok());
  EXPECT_TRUE(decodeJPEG(test::jpegOf(RGBAImage(Rect{0, 0, 16, 8192}))).ok());
  // A smaller caller limit is honoured too.
  EXPECT_FALSE(decodeJPEG(test::jpegOf(gradient(100, 100)), 9999).ok());
}

TEST(JpegTest, DecodeIntoReusesStorage) {
  const std::string big = test::jpegOf(gradient(320, 240));
  const std::string small = test::jpegOf(gradient(160, 120));
  RGBAImage img;
  ASSERT_TRUE(decodeJPEGInto(big, img).ok());
  const uint8_t* storage = img.data();
  ASSERT_TRUE(decodeJPEGInto(small, img).ok());
  ASSERT_TRUE(decodeJPEGInto(big, img).ok());
  // The smaller decode in between must not give up the larger buffer, or the second large decode
  // would need a new one.
  EXPECT_EQ(img.data(), storage);
  EXPECT_EQ(img.bounds(), (Rect{0, 0, 320, 240}));
}

TEST(JpegTest, PlanesSampleLikeTheRGBADecode) {
  // In 4:4:4 chroma upsampling plays no part and the only difference left is rounding; the
  // subsampled layouts are compared on a smooth picture, where the decoder's smoothing of chroma
  // changes little.
  for (int subsamp : {TJSAMP_444, TJSAMP_420, TJSAMP_422}) {
    // The checker's sharp blue edges are used only for 4:4:4; with shared chroma samples they
    // would blur differently in the two decoders.
    const RGBAImage src = gradient(160, 120, subsamp == TJSAMP_444);
    const std::string jpeg = tjEncode(src, subsamp);
    ASSERT_FALSE(jpeg.empty());
    auto planes = decodeJPEGPlanes(jpeg);
    ASSERT_TRUE(planes.ok()) << planes.error().text();
    ASSERT_TRUE(std::holds_alternative<YCbCrImage>(*planes));
    auto rgba = decodeJPEG(jpeg);
    ASSERT_TRUE(rgba.ok());
    const int tolerance = subsamp == TJSAMP_444 ? 2 : 6;
    for (int y = 0; y < 120; ++y) {
      for (int x = 0; x < 160; ++x) {
        RGB16 a = sampleRGB(planesRef(*planes), x, y);
        RGB16 b = sampleRGB(*rgba, x, y);
        ASSERT_NEAR(a.r / 257.0, b.r / 257.0, tolerance) << subsamp << " " << x << "," << y;
        ASSERT_NEAR(a.g / 257.0, b.g / 257.0, tolerance) << subsamp << " " << x << "," << y;
        ASSERT_NEAR(a.b / 257.0, b.b / 257.0, tolerance) << subsamp << " " << x << "," << y;
      }
    }
  }
}

TEST(JpegTest, GreyJpegDecodesToGreyPlane) {
  RGBAImage src = test::solidImage(33, 17, {90, 90, 90, 255});
  src.fill({0, 0, 10, 17}, {200, 200, 200, 255});
  const std::string jpeg = tjEncode(src, TJSAMP_GRAY);
  auto head = readJpegHeader(jpeg);
  ASSERT_TRUE(head.ok());
  EXPECT_TRUE(head->gray);
  auto planes = decodeJPEGPlanes(jpeg);
  ASSERT_TRUE(planes.ok());
  ASSERT_TRUE(std::holds_alternative<GrayImage>(*planes));
  // The edge at column 10 lies in the 8-pixel block of columns 8 to 15. Columns 2 and 30 are in
  // flat blocks, so their values survive compression closely.
  EXPECT_NEAR(sampleRGB(planesRef(*planes), 2, 8).g / 257.0, 200, 3);
  EXPECT_NEAR(sampleRGB(planesRef(*planes), 30, 8).r / 257.0, 90, 3);
}

// ---- sampleRGB ----

class Checker final : public Image {
 public:
  Rect bounds() const override { return {0, 0, 2, 2}; }
  RGBA16 rgba64At(int x, int y) const override {
    // These values are not multiples of 257, so a path that went through 8 bits would change them
    // and fail the comparison.
    return (x + y) % 2 ? RGBA16{1, 2, 3, 0xffff} : RGBA16{60000, 50000, 40000, 0xffff};
  }
};

TEST(SampleRGBTest, EveryLayoutGivesSixteenBitPremultipliedColour) {
  // The right and bottom edges are exclusive: this is a 4 x 4 image whose last pixel is (13, 23),
  // and x = 14 is already outside.
  RGBAImage rgba(Rect{10, 20, 14, 24});  // origin away from (0, 0)
  uint8_t* p = rgba.at(10, 20);
  p[0] = 1, p[1] = 128, p[2] = 255, p[3] = 255;
  // Alpha stays 0 here, yet the expected sample keeps the red value: this layout is already
  // premultiplied and must not be multiplied again.
  rgba.at(13, 23)[0] = 7;

  NRGBAImage nrgba(Rect{0, 0, 2, 1});
  uint8_t* q = nrgba.at(1, 0);
  // This layout stores colour without alpha applied, so sampling has to multiply: red 200 * 257 =
  // 51400, times 128 / 255, is cut to 25800.
  q[0] = 200, q[1] = 100, q[2] = 0, q[3] = 128;

  GrayImage gray(Rect{0, 0, 3, 3});
  *gray.at(2, 1) = 7;

  YCbCrImage ycc(Rect{0, 0, 4, 2}, Subsample::k420);
  // At 4:2:0 a 4 x 2 image has eight luma samples but two in each chroma plane. Chroma 128 is
  // neutral, so luma alone picks black or white.
  std::fill(ycc.y(), ycc.y() + 8, 0);
  ycc.y()[ycc.yOffset(3, 1)] = 255;
  std::fill(ycc.cb(), ycc.cb() + 2, 128);
  std::fill(ycc.cr(), ycc.cr() + 2, 128);

  Checker generic;

  struct Case {
    const char* what;
    ImageRef img;
    int x, y;
    RGB16 want;
  };
  const Case cases[] = {
      {"rgba", rgba, 10, 20, {257, 128 * 257, 65535}},
      {"rgba far corner", rgba, 13, 23, {7 * 257, 0, 0}},
      {"rgba outside", rgba, 9, 20, {0, 0, 0}},
      {"rgba outside right", rgba, 14, 23, {0, 0, 0}},
      {"nrgba half alpha", nrgba, 1, 0, {200 * 257 * 128 / 255, 100 * 257 * 128 / 255, 0}},
      {"gray", gray, 2, 1, {7 * 257, 7 * 257, 7 * 257}},
      {"gray outside", gray, 3, 1, {0, 0, 0}},
      {"ycbcr white", ycc, 3, 1, {65535, 65535, 65535}},
      {"ycbcr black", ycc, 0, 0, {0, 0, 0}},
      {"generic", generic, 1, 0, {1, 2, 3}},
      {"generic other", generic, 1, 1, {60000, 50000, 40000}},
  };
  for (const auto& c : cases) EXPECT_EQ(sampleRGB(c.img, c.x, c.y), c.want) << c.what;
}

TEST(SampleRGBTest, YCbCrConversionIsTheJfifOne) {
  // Pure primaries through the standard full-range conversion (libjpeg's own numbers).
  struct Case {
    uint8_t y, cb, cr;
    int r, g, b;  // 8-bit expectations
  } cases[] = {
      {76, 85, 255, 253, 0, 0},                              // red
      {150, 44, 21, 0, 255, 1},                              // green
      {29, 255, 107, 0, 0, 253},                             // blue
      {128, 128, 128, 128, 128, 128}, {0, 0, 0, 0, 135, 0},  // out of gamut: clamped, never wrapped
  };
  for (const auto& c : cases) {
    // For the all-zero case green is about (0.344 + 0.714) * 128 = 135, while red and blue come
    // out negative and must stop at 0.
    RGB16 v = yCbCrToRGB16(c.y, c.cb, c.cr);
    EXPECT_NEAR(v.r / 257.0, c.r, 1.5) << int(c.y);
    EXPECT_NEAR(v.g / 257.0, c.g, 1.5) << int(c.y);
    EXPECT_NEAR(v.b / 257.0, c.b, 1.5) << int(c.y);
  }
}

TEST(SampleRGBTest, ChromaFollowsTheBoundsOrigin) {
  // 4:2:0 with an odd origin: pixels 1 and 2 of a row fall into different chroma columns.
  YCbCrImage img(Rect{1, 1, 5, 3}, Subsample::k420);
  // Columns 1 to 4 halve to 0, 1, 1 and 2, so four pixels need three chroma columns, not two.
  EXPECT_EQ(img.cStride(), 3);
  EXPECT_EQ(img.cOffset(1, 1), 0u);
  EXPECT_EQ(img.cOffset(2, 1), 1u);
  // Rows 1 and 2 halve to 0 and 1, so row 2 starts one chroma stride of 3 further on.
  EXPECT_EQ(img.cOffset(3, 2), 1u + 3u);
  EXPECT_EQ(img.cOffset(4, 2), 2u + 3u);
}

TEST(RGBAImageTest, FillIsClippedToTheBounds) {
  RGBAImage img(Rect{0, 0, 4, 3});
  // Clipping leaves columns 0 and 1 of rows 1 and 2, four pixels in all; the others must keep
  // their initial zeros, alpha included.
  img.fill({-5, 1, 2, 99}, {9, 8, 7, 255});
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      const bool inside = x < 2 && y >= 1;
      const RGBA8 want = inside ? RGBA8{9, 8, 7, 255} : RGBA8{};
      EXPECT_EQ(img.pixel(x, y), want) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace zederez::vision
