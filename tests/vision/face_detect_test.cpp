#include "vision/face_detect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "face_testdata.h"
#include "vision/camera_context.h"
#include "vision/face_blurring.h"
#include "vision/face_buffers.h"

namespace zederez::vision {
namespace {

std::string jpeg(const RGBAImage& img, int quality = 95) {
  auto out = encodeJPEG(img, quality);
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : std::string();
}

RGBAImage decoded(const std::string& bytes) {
  auto img = decodeJPEG(bytes);
  EXPECT_TRUE(img.ok());
  return img.ok() ? std::move(*img) : RGBAImage();
}

// `src` copied into a new image of `bounds` (black elsewhere) at `scale` (nearest neighbour) with
// its top-left pixel at (x, y).
RGBAImage placed(const RGBAImage& src, Rect bounds, int x, int y, int scale) {
  RGBAImage out(bounds);
  out.fill(bounds, kBlack);
  for (int sy = 0; sy < src.height() * scale; sy++)
    for (int sx = 0; sx < src.width() * scale; sx++)
      std::memcpy(out.at(x + sx, y + sy), src.at(sx / scale, sy / scale), 4);
  return out;
}

TEST(FaceDetect, NetworkInputSizes) {
  struct Case {
    int w, h;
    int nw, nh, pw, ph;
  } cases[] = {
      {1920, 1080, 960, 540, 960, 544},  // shrunk, 540 padded to 544
      {640, 480, 640, 480, 640, 480},    // not scaled
      {128, 128, 128, 128, 128, 128},
      {100, 3000, 32, 960, 32, 960},
      {3000, 1, 960, 1, 960, 32},  // never below 1
      {1, 1, 1, 1, 32, 32},        // never enlarged
      {1000, 999, 960, 959, 960, 960},
  };
  for (const Case& c : cases) {
    FaceInputSize s = faceInputSize(c.w, c.h);
    EXPECT_EQ(s.width, c.nw) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.nh) << c.w << "x" << c.h;
    EXPECT_EQ(s.padWidth, c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(s.padHeight, c.ph) << c.w << "x" << c.h;
  }
}

TEST(FaceDetect, ResamplingAveragesAlignedCentresIntoBlueGreenRed) {
  // A 4 x 2 image at origin (10, 20) shrunk to 2 x 1: each output is the mean of a 2 x 2 block.
  RGBAImage img(Rect{10, 20, 14, 22});
  const RGBA8 px[2][4] = {{{0, 10, 200, 255}, {4, 20, 100, 255}, {8, 0, 0, 255}, {8, 0, 0, 255}},
                          {{2, 30, 0, 255}, {6, 40, 100, 255}, {8, 0, 0, 255}, {16, 4, 8, 255}}};
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 4; x++) std::memcpy(img.at(10 + x, 20 + y), &px[y][x], 4);
  FaceInputSize size{0.5, 2, 1, 32, 32};
  FaceBuffers set;
  FaceTensor in = *set.tensor(3, 32, 32);
  FaceWorkers workers(2);
  fillFaceInput(img, size, in, workers);
  EXPECT_FLOAT_EQ(in.at(2, 0, 0), 3.0f);    // red (0+4+2+6)/4
  EXPECT_FLOAT_EQ(in.at(1, 0, 0), 25.0f);   // green
  EXPECT_FLOAT_EQ(in.at(0, 0, 0), 100.0f);  // blue
  EXPECT_FLOAT_EQ(in.at(2, 0, 1), 10.0f);
  EXPECT_FLOAT_EQ(in.at(1, 0, 1), 1.0f);
  EXPECT_FLOAT_EQ(in.at(0, 0, 1), 2.0f);
  for (int c = 0; c < 3; c++) {  // the padding stays zero
    EXPECT_EQ(in.at(c, 0, 2), 0.0f);
    EXPECT_EQ(in.at(c, 1, 0), 0.0f);
  }

  // Not shrunk: the pixels themselves, also from a grey image.
  GrayImage gray(Rect{0, 0, 3, 2});
  for (int i = 0; i < 6; i++) gray.data()[i] = static_cast<uint8_t>(i * 40);
  FaceTensor g = *set.tensor(3, 32, 32);
  fillFaceInput(gray, faceInputSize(3, 2), g, workers);
  for (int c = 0; c < 3; c++) {
    EXPECT_EQ(g.at(c, 0, 2), 80.0f);
    EXPECT_EQ(g.at(c, 1, 1), 160.0f);
  }
}

TEST(FaceDetect, FindsTheOneFaceInTheTestPhoto) {
  RGBAImage img = test::hopperImage();
  auto faces = detectFaces(img);
  ASSERT_TRUE(faces.ok());
  ASSERT_EQ(faces->size(), 1u);
  EXPECT_NEAR((*faces)[0].score, 0.936, 0.005);
  EXPECT_EQ((*faces)[0].rect, (Rect{39, 25, 85, 78}));

  // The same pixels in an image whose bounds do not start at the origin: the same face, moved.
  RGBAImage moved = placed(img, Rect{1000, 500, 1128, 628}, 1000, 500, 1);
  auto there = detectFaces(moved);
  ASSERT_TRUE(there.ok());
  ASSERT_EQ(there->size(), 1u);
  EXPECT_EQ((*there)[0].rect, (Rect{1039, 525, 1085, 578}));
}

TEST(FaceDetect, LargeFramesAreShrunkAndBoxesScaledBack) {
  // The photo at (200, 150) of a 960 x 540 frame, and doubled at (400, 300) of a 1920 x 1080 one:
  // shrinking the large frame by half gives the network exactly the small frame (at 960 x 544),
  // so the same face comes back at twice the coordinates.
  const RGBAImage photo = test::hopperImage();
  auto small = detectFaces(placed(photo, Rect{0, 0, 960, 540}, 200, 150, 1));
  auto large = detectFaces(placed(photo, Rect{0, 0, 1920, 1080}, 400, 300, 2));
  ASSERT_TRUE(small.ok());
  ASSERT_TRUE(large.ok());
  ASSERT_EQ(small->size(), 1u);
  ASSERT_EQ(large->size(), 1u);
  const Rect s = (*small)[0].rect, l = (*large)[0].rect;
  EXPECT_NEAR(s.x0, 200 + 39.4, 6);  // the photo's face, where it was placed
  EXPECT_NEAR(s.y0, 150 + 25.1, 6);
  // Corners are rounded outwards after scaling: within one pixel of twice the small ones.
  EXPECT_NEAR(l.x0, 2 * s.x0, 1);
  EXPECT_NEAR(l.y0, 2 * s.y0, 1);
  EXPECT_NEAR(l.x1, 2 * s.x1, 1);
  EXPECT_NEAR(l.y1, 2 * s.y1, 1);
  EXPECT_DOUBLE_EQ((*large)[0].score, (*small)[0].score);
}

TEST(FaceDetect, RepeatedDetectionsReuseThePooledBuffers) {
  RGBAImage img = placed(test::hopperImage(), Rect{0, 0, 640, 480}, 300, 200, 1);
  while (faceBufferPoolSize() > 0) (void)takeFaceBuffers();
  ASSERT_TRUE(detectFaces(img).ok());
  const uint64_t after = faceBufferAllocations();
  for (int i = 0; i < 3; i++) {
    auto faces = detectFaces(img);
    ASSERT_TRUE(faces.ok());
    EXPECT_EQ(faces->size(), 1u);
  }
  EXPECT_EQ(faceBufferAllocations(), after);
  EXPECT_LE(faceBufferPoolSize(), 2u);

  // Four at once take four sets; the pool keeps two of them.
  std::vector<std::thread> threads;
  std::vector<size_t> found(4);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      auto faces = detectFaces(img);
      found[t] = faces.ok() ? faces->size() : 99;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found, (std::vector<size_t>{1, 1, 1, 1}));
  EXPECT_EQ(faceBufferPoolSize(), 2u);
}

TEST(FaceDetect, OverlapAndSuppression) {
  EXPECT_DOUBLE_EQ(iou({0, 0, 10, 10, 0}, {0, 0, 10, 5, 0}), 0.5);
  EXPECT_DOUBLE_EQ(iou({0, 0, 12, 10, 0}, {8, 0, 20, 10, 0}), 0.2);
  EXPECT_DOUBLE_EQ(iou({0, 0, 10, 10, 0}, {10, 0, 20, 10, 0}), 0.0);  // touching
  EXPECT_DOUBLE_EQ(iou({5, 5, 5, 5, 0}, {5, 5, 5, 5, 0}), 0.0);       // empty union

  // One face seen twice (IoU 0.5): the higher score stays; side by side (IoU 0.2): both.
  auto one = suppressFaces({{0, 0, 10, 5, 0.7}, {0, 0, 10, 10, 0.9}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].score, 0.9);
  EXPECT_EQ(one[0].y2, 10);
  auto two = suppressFaces({{0, 0, 12, 10, 0.6}, {8, 0, 20, 10, 0.8}, {100, 0, 110, 10, 0.7}});
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0].score, 0.8);  // score order
  EXPECT_EQ(two[1].score, 0.7);
  EXPECT_EQ(two[2].score, 0.6);
  // A box suppressed by a dropped box is still kept: only kept boxes suppress.
  auto chain = suppressFaces({{0, 0, 10, 10, 0.9}, {4, 0, 14, 10, 0.8}, {8, 0, 18, 10, 0.7}});
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1].score, 0.7);
}

TEST(FaceDetect, CoverReachesFurtherAboveThanBelow) {
  const Rect big{0, 0, 1000, 1000};
  struct Case {
    Rect face, bounds, cover;
  } cases[] = {
      {{200, 200, 300, 300}, big, {168, 152, 332, 332}},       // dx = dy = 30
      {{39, 25, 85, 78}, {0, 0, 128, 128}, {24, 0, 100, 95}},  // clipped above
      {{0, 0, 10, 10}, big, {0, 0, 15, 15}},                   // dx = dy = 3, clipped at the corner
      {{990, 990, 1000, 1000}, big, {985, 983, 1000, 1000}},
      {{50, 50, 50, 50}, big, {48, 47, 52, 52}},  // an empty face still gets the few pixels
      {{200, 200, 300, 300}, {500, 500, 600, 600}, {500, 500, 500, 500}},  // outside: empty
  };
  for (const Case& c : cases) {
    Rect got = faceCover(c.face, c.bounds);
    if (c.cover.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ(got, c.cover) << c.face.x0 << "," << c.face.y0;
    }
  }
}

// The mean colour of a block of `img`, by the definition.
RGBA8 blockMean(const RGBAImage& img, Rect b) {
  uint64_t s[3] = {0, 0, 0};
  for (int y = b.y0; y < b.y1; y++)
    for (int x = b.x0; x < b.x1; x++)
      for (int c = 0; c < 3; c++) s[c] += img.at(x, y)[c];
  uint64_t n = static_cast<uint64_t>(b.width()) * b.height();
  return {static_cast<uint8_t>(s[0] / n), static_cast<uint8_t>(s[1] / n),
          static_cast<uint8_t>(s[2] / n), 255};
}

RGBAImage gradient(Rect bounds) {
  RGBAImage img(bounds);
  for (int y = bounds.y0; y < bounds.y1; y++)
    for (int x = bounds.x0; x < bounds.x1; x++) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>(y * 3);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = 200;
    }
  return img;
}

TEST(FaceDetect, PixelatesInBlocksFromTheTopLeftCorner) {
  struct Case {
    const char* name;
    Rect image, rect;
    int block;
    Rect clipped;
  } cases[] = {
      {"a quarter of the width, rounded up",
       {0, 0, 400, 400},
       {168, 152, 332, 332},
       41,
       {168, 152, 332, 332}},
      {"small covers use blocks of 4", {0, 0, 64, 64}, {10, 10, 20, 19}, 4, {10, 10, 20, 19}},
      {"width 17 gives 5", {0, 0, 64, 64}, {3, 3, 20, 13}, 5, {3, 3, 20, 13}},
      {"clipped to the image, blocks from the clipped corner",
       {0, 0, 64, 64},
       {-10, -6, 30, 20},
       8,
       {0, 0, 30, 20}},
      {"bounds not at the origin", {100, 50, 164, 114}, {90, 60, 130, 80}, 8, {100, 60, 130, 80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RGBAImage img = gradient(c.image);
    const RGBAImage before = img;
    pixelate(img, c.rect);
    for (int y = c.image.y0; y < c.image.y1; y++) {
      for (int x = c.image.x0; x < c.image.x1; x++) {
        RGBA8 got = img.pixel(x, y);
        if (!c.clipped.contains(x, y)) {
          ASSERT_EQ(got, before.pixel(x, y)) << x << "," << y;
          continue;
        }
        int bx = c.clipped.x0 + (x - c.clipped.x0) / c.block * c.block;
        int by = c.clipped.y0 + (y - c.clipped.y0) / c.block * c.block;
        Rect b = Rect{bx, by, bx + c.block, by + c.block}.intersect(c.clipped);
        ASSERT_EQ(got, blockMean(before, b)) << x << "," << y;
      }
    }
  }
}

std::string withSize(std::string jpg, int w, int h) {
  // The first baseline frame header: FF C0, length, precision, height, width.
  size_t at = jpg.find("\xFF\xC0");
  if (at == std::string::npos) return {};
  jpg[at + 5] = static_cast<char>(h >> 8);
  jpg[at + 6] = static_cast<char>(h & 255);
  jpg[at + 7] = static_cast<char>(w >> 8);
  jpg[at + 8] = static_cast<char>(w & 255);
  return jpg;
}

TEST(FaceBlurring, FramePixelatesTheFaceCoverAndLeavesTheRest) {
  const RGBAImage photo = test::hopperImage();
  const std::string in = jpeg(photo);
  auto out = blurFacesFrame(in);
  ASSERT_TRUE(out.ok());
  const RGBAImage src = decoded(in);
  const RGBAImage got = decoded(*out);
  ASSERT_EQ(got.bounds(), src.bounds());
  // What the input looks like re-encoded at quality 85 without any pixelation.
  const RGBAImage plain = decoded(jpeg(src, 85));

  // The face in the decoded frame is the photo's, give or take a pixel of coding loss; its cover
  // (about (24, 0)-(100, 95)) is tiled by blocks of a quarter of its width (19).
  auto faces = detectFaces(src);
  ASSERT_TRUE(faces.ok());
  ASSERT_EQ(faces->size(), 1u);
  const Rect face = (*faces)[0].rect;
  EXPECT_NEAR(face.x0, 39, 1);
  EXPECT_NEAR(face.y0, 25, 1);
  EXPECT_NEAR(face.x1, 85, 1);
  EXPECT_NEAR(face.y1, 78, 1);
  const Rect cover = faceCover(face, src.bounds());
  const int block = (cover.width() + 3) / 4;
  EXPECT_EQ(block, 19);
  int blocks = 0;
  for (int by = cover.y0; by < cover.y1; by += block) {
    for (int bx = cover.x0; bx < cover.x1; bx += block) {
      Rect b = Rect{bx, by, bx + block, by + block}.intersect(cover);
      RGBA8 want = blockMean(src, b);
      // Inside each block, away from its edges (JPEG rings there), one flat colour: the block's
      // mean up to re-encoding.
      int64_t sum[3] = {0, 0, 0}, n = 0;
      for (int y = b.y0 + 3; y < b.y1 - 3; y++)
        for (int x = b.x0 + 3; x < b.x1 - 3; x++, n++) {
          const uint8_t* p = got.at(x, y);
          for (int c = 0; c < 3; c++) {
            ASSERT_NEAR(p[c], (&want.r)[c], 14) << x << "," << y;
            sum[c] += p[c];
          }
        }
      for (int c = 0; c < 3 && n > 0; c++)  // a clipped last row may be too thin to look inside
        EXPECT_NEAR(static_cast<double>(sum[c]) / n, (&want.r)[c], 3);
      blocks++;
    }
  }
  EXPECT_EQ(blocks, 4 * ((cover.height() + block - 1) / block));
  // The face is really gone: its middle was far from flat before.
  int spread = 0;
  for (int x = 45; x < 57; x++)
    spread = std::max(spread, std::abs(plain.at(x, 45)[0] - plain.at(x + 1, 45)[0]));
  EXPECT_GT(spread, 15);

  // Away from the cover (past the 16-pixel coding blocks it touches, and a few pixels beyond them
  // that chroma resampling reaches), only re-encoding differs: the pixels equal those of the same
  // frame re-encoded at quality 85.
  auto down16 = [](int v) { return v / 16 * 16; };
  const Rect touched{down16(cover.x0) - 2, down16(cover.y0) - 2, down16(cover.x1 + 15) + 2,
                     down16(cover.y1 + 15) + 2};
  for (int y = 0; y < 128; y++)
    for (int x = 0; x < 128; x++) {
      if (touched.contains(x, y)) continue;
      ASSERT_EQ(got.pixel(x, y), plain.pixel(x, y)) << x << "," << y;
    }
}

TEST(FaceBlurring, FrameWithoutFacesIsReencodedUnchanged) {
  RGBAImage img = gradient(Rect{0, 0, 96, 64});
  img.fill(img.bounds(), {90, 120, 150, 255});
  const std::string in = jpeg(img, 100);
  auto out = blurFacesFrame(in);
  ASSERT_TRUE(out.ok());
  EXPECT_NE(*out, in);
  EXPECT_EQ(*out, jpeg(decoded(in), 85));
}

TEST(FaceBlurring, RefusesOversizedAndBrokenFrames) {
  const std::string small = jpeg(test::hopperImage());
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"8192 x 2000 is over 16 million pixels", withSize(small, 8192, 2000)},
      {"a side over 8192", withSize(small, 8193, 16)},
      {"zero width", withSize(small, 0, 16)},
      {"not a JPEG", "GIF89a not a jpeg at all"},
      {"cut short", small.substr(0, small.size() / 2)},
      {"empty", ""},
  };
  // On a thread of its own: the JPEG decoder kept per thread is left out of the other tests
  // after a broken frame.
  std::thread([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto out = blurFacesFrame(c.bytes);
      ASSERT_FALSE(out.ok());
      EXPECT_TRUE(core::is(out.error(), kFaceBlurringUnavailable));
      EXPECT_EQ(out.error().text(), "Face blurring unavailable");
    }
  }).join();
}

TEST(FaceBlurring, InstalledForContextFrames) {
  CameraContext ctx;
  ctx.Version = 3;
  ctx.Visibility = "entire";
  ctx.BlurFaces = true;
  const std::string in = jpeg(test::hopperImage());
  setFaceBlurring(nullptr);
  auto closed = contextFrame(in, ctx);
  ASSERT_FALSE(closed.ok());  // nothing installed: fails closed

  installFaceBlurring();
  auto framed = contextFrame(in, ctx);
  ASSERT_TRUE(framed.ok()) << framed.error().text();
  auto direct = blurFacesFrame(in);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*framed, *direct);
  // Without blurFaces the frame passes untouched.
  CameraContext plain;
  plain.Version = 1;
  plain.Visibility = "entire";
  auto untouched = contextFrame(in, plain);
  ASSERT_TRUE(untouched.ok());
  EXPECT_EQ(*untouched, in);
  setFaceBlurring(nullptr);
}

}  // namespace
}  // namespace zederez::vision
