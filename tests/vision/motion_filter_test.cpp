#include "vision/motion_filter.h"

#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "frames.h"

namespace zederez::vision {
namespace {

constexpr RGBA8 kBase{100, 110, 120, 255};

RGBAImage brighter(const RGBAImage& src, int by) {
  RGBAImage out = src;
  for (int y = 0; y < out.height(); ++y) {
    for (int x = 0; x < out.width(); ++x) {
      for (int c = 0; c < 3; ++c) out.at(x, y)[c] = static_cast<uint8_t>(out.at(x, y)[c] + by);
    }
  }
  return out;
}

TEST(MotionFilterTest, FirstFrameIsOnlyStored) {
  MotionFilter f;
  const RGBAImage img = test::solidImage(640, 360, kBase);
  EXPECT_EQ(f.measure(img, true), (MotionResult{true, false, false, 0}));
  EXPECT_EQ(f.previous.size(), 2304u);
  EXPECT_EQ(f.measure(img, true), (MotionResult{false, false, false, 0}));
}

TEST(MotionFilterTest, UniformBrightnessChangeIsExposureNotMotion) {
  MotionFilter f;
  const RGBAImage img = test::solidImage(640, 360, kBase);
  (void)f.measure(img, true);
  EXPECT_EQ(f.measure(brighter(img, 30), true), (MotionResult{false, false, true, 0}));
  // 20 levels is below the exposure threshold.
  EXPECT_EQ(f.measure(brighter(brighter(img, 30), 20), true),
            (MotionResult{false, false, false, 0}));
}

TEST(MotionFilterTest, ChangeInTheTopRightNinthSetsOnlyBitTwo) {
  MotionFilter f;
  const RGBAImage img = test::solidImage(640, 360, kBase);
  RGBAImage changed = img;
  // Columns 43..63 and rows 0..11 of the grid: x from 430, y below 120.
  changed.fill({430, 0, 640, 120}, {230, 230, 230, 255});
  (void)f.measure(img, true);
  EXPECT_EQ(f.measure(changed, true), (MotionResult{false, true, false, 1u << 2}));
  (void)f.measure(img, false);
  EXPECT_EQ(f.measure(changed, false), (MotionResult{false, true, false, 0}));  // not asked
}

TEST(MotionFilterTest, MotionThresholdIsOnePointFivePercent) {
  // 34 changed samples (1.48 %) are not motion, 35 (1.52 %) are. Samples sit every 10 pixels.
  for (int n : {34, 35}) {
    MotionFilter f;
    const RGBAImage img = test::solidImage(640, 360, kBase);
    RGBAImage changed = img;
    for (int i = 0; i < n; ++i)
      changed.fill({(i % 64) * 10, (i / 64) * 10 + 180, (i % 64) * 10 + 1, (i / 64) * 10 + 181},
                   {250, 250, 250, 255});
    (void)f.measure(img, true);
    EXPECT_EQ(f.measure(changed, true).motion, n == 35) << n;
  }
}

// Changes sample (column c, row r) of a 640 x 360 frame, whose samples sit every 10 pixels.
void setSample(RGBAImage& img, int c, int r, RGBA8 v) {
  img.fill({c * 10, r * 10, c * 10 + 1, r * 10 + 1}, v);
}

TEST(MotionFilterTest, SampleAndRegionThresholds) {
  const RGBA8 grey{100, 100, 100, 255};
  const RGBAImage img = test::solidImage(640, 360, grey);
  // 100 samples (in the centre region) changed by 16 levels differ by 15.3 after the mean shift
  // of 0.7 is removed: changed. By 15 levels they differ by 14.35: unchanged.
  for (int by : {15, 16}) {
    MotionFilter f;
    RGBAImage changed = img;
    const uint8_t v = static_cast<uint8_t>(100 + by);
    for (int i = 0; i < 100; ++i) setSample(changed, 22 + i % 20, 12 + i / 20, {v, v, v, 255});
    (void)f.measure(img, true);
    EXPECT_EQ(f.measure(changed, true).motion, by == 16) << by;
  }
  // A region needs 9 changed samples for its bit.
  for (int n : {8, 9}) {
    MotionFilter f;
    RGBAImage changed = img;
    for (int i = 0; i < 40; ++i) setSample(changed, 22 + i % 20, 12 + i / 20, {200, 200, 200, 255});
    for (int i = 0; i < n; ++i) setSample(changed, i, 0, {200, 200, 200, 255});  // top left
    (void)f.measure(img, true);
    const uint16_t want = n == 9 ? (1u << 0) | (1u << 4) : (1u << 4);
    EXPECT_EQ(f.measure(changed, true), (MotionResult{false, true, false, want})) << n;
  }
}

TEST(MotionFilterTest, TinyImageRepeatsPixels) {
  MotionFilter f;
  const RGBAImage img = test::solidImage(20, 10, kBase);
  RGBAImage changed = img;
  changed.fill({14, 0, 20, 3}, {200, 210, 220, 255});  // top-right corner pixels
  EXPECT_TRUE(f.measure(img, true).first);
  EXPECT_EQ(f.measure(img, true), (MotionResult{false, false, false, 0}));
  EXPECT_EQ(f.measure(changed, true), (MotionResult{false, true, false, 1u << 2}));
}

TEST(MotionFilterTest, ForgetStartsOverAndOtherLayoutsWork) {
  MotionFilter f;
  const RGBAImage img = test::solidImage(64, 36, kBase);
  (void)f.measure(img, true);
  f.forget();
  EXPECT_TRUE(f.measure(img, true).first);

  // The same scene as Y'CbCr planes: decoded from a JPEG it compares as unchanged.
  auto planes = decodeJPEGPlanes(test::jpegOf(img));
  ASSERT_TRUE(planes.ok());
  EXPECT_EQ(f.measure(planesRef(*planes), true), (MotionResult{false, false, false, 0}));
  GrayImage gray(Rect{0, 0, 64, 36});
  EXPECT_EQ(f.measure(gray, true), (MotionResult{false, false, true, 0}));  // all dark now
}

TEST(MotionFilterTest, MeasureAllocatesNothingAfterTheFirstFrame) {
  MotionFilter f;
  const RGBAImage a = test::solidImage(640, 360, kBase);
  RGBAImage b = a;
  b.fill({430, 0, 640, 120}, {230, 230, 230, 255});
  auto planes = decodeJPEGPlanes(test::jpegOf(b));
  ASSERT_TRUE(planes.ok());
  (void)f.measure(a, true);
  const size_t before = test::allocationCount();
  for (int i = 0; i < 10; ++i) {
    (void)f.measure(b, true);
    (void)f.measure(planesRef(*planes), true);
    (void)f.measure(a, false);
  }
  f.forget();
  (void)f.measure(a, true);
  (void)f.measure(b, true);
  EXPECT_EQ(test::allocationCount() - before, 0u);
}

}  // namespace
}  // namespace zederez::vision
