#include "watcher/background.h"

#include <gtest/gtest.h>

#include <memory>

#include "alloc_counter.h"
#include "frames.h"

namespace zederez::watcher {
namespace {

using vision::RGBA8;
using vision::RGBAImage;

constexpr RGBA8 kScene{100, 120, 140, 255};
constexpr RGBA8 kObject{250, 20, 20, 255};

// 160 x 90 pixels: every grid cell samples exactly its own pixel.
RGBAImage scene() { return test::solidImage(160, 90, kScene); }

// Marks cells (columns c0..c1-1, rows r0..r1-1) with the object colour.
void blob(RGBAImage& img, int c0, int r0, int c1, int r1) { img.fill({c0, r0, c1, r1}, kObject); }

class BackgroundTest : public ::testing::Test {
 protected:
  std::unique_ptr<watcherBackground> bg = std::make_unique<watcherBackground>();
};

TEST_F(BackgroundTest, FirstFrameSeedsEveryCellAndReportsNothing) {
  RGBAImage img = scene();
  blob(img, 10, 10, 40, 40);  // even with an "object" in it
  EXPECT_EQ(bg->regions(img, false), 0);
  EXPECT_EQ(bg->frame, 1u);
  for (int cell : {0, 10 * 160 + 10, 14399}) {
    const RGBA8 want = cell == 10 * 160 + 10 ? kObject : kScene;
    for (int s = 0; s < 6; ++s) {
      const uint8_t* p = &bg->samples[(cell * 6 + s) * 3];
      EXPECT_EQ(p[0], want.r) << cell << " " << s;
      EXPECT_EQ(p[1], want.g) << cell << " " << s;
      EXPECT_EQ(p[2], want.b) << cell << " " << s;
    }
  }
  // The same picture again is all background.
  EXPECT_EQ(bg->regions(img, false), 0);
}

TEST_F(BackgroundTest, UniformlyDarkerFrameIsShadowNotForeground) {
  (void)bg->regions(scene(), false);
  EXPECT_EQ(bg->regions(test::solidImage(160, 90, {70, 84, 98, 255}), false), 0);  // 70 %
  // A different colour of the same size is foreground everywhere: all nine regions.
  EXPECT_EQ(bg->regions(test::solidImage(160, 90, {20, 200, 60, 255}), false), 0x1ff);
}

TEST_F(BackgroundTest, SmallComponentsDoNotCount) {
  struct Case {
    const char* what;
    std::function<void(RGBAImage&)> draw;
    uint16_t want;
  } cases[] = {
      {"15 cells", [](RGBAImage& i) { blob(i, 5, 5, 10, 8); }, 0},
      {"16 + 14 cells",
       [](RGBAImage& i) {
         blob(i, 5, 5, 9, 9);        // 16, top left
         blob(i, 140, 80, 147, 82);  // 14, bottom right
       },
       0},
      {"16 + 16 cells",
       [](RGBAImage& i) {
         blob(i, 5, 5, 9, 9);        // top left
         blob(i, 140, 80, 144, 84);  // bottom right
       },
       (1u << 0) | (1u << 8)},
      {"30 cells in one", [](RGBAImage& i) { blob(i, 70, 40, 76, 45); },  // centre
       1u << 4},
      {"columns 53 and 54 straddle two thirds",
       [](RGBAImage& i) { blob(i, 52, 2, 56, 10); },  // 32 cells, top band
       (1u << 0) | (1u << 1)},
      {"diagonal cells are not connected",
       [](RGBAImage& i) {
         for (int k = 0; k < 40; ++k) blob(i, 10 + k, 40 + k % 2, 11 + k, 41 + k % 2);  // zigzag
       },
       0},
  };
  for (const auto& tc : cases) {
    bg = std::make_unique<watcherBackground>();
    (void)bg->regions(scene(), false);
    RGBAImage img = scene();
    tc.draw(img);
    EXPECT_EQ(bg->regions(img, false), tc.want) << tc.what;
    for (bool f : bg->foreground) ASSERT_FALSE(f) << tc.what << ": flags are cleared";
  }
}

TEST_F(BackgroundTest, ResetReseeds) {
  (void)bg->regions(scene(), false);
  const RGBAImage other = test::solidImage(160, 90, {20, 200, 60, 255});
  EXPECT_EQ(bg->regions(other, true), 0);
  EXPECT_EQ(bg->frame, 1u);
  EXPECT_EQ(bg->regions(other, false), 0);
}

TEST_F(BackgroundTest, SamplesRefreshStaggeredByCell) {
  (void)bg->regions(scene(), false);  // frame 0 seeds; frame is now 1
  RGBAImage img = scene();
  blob(img, 0, 0, 8, 8);  // 64 foreground cells, including cells 0 and 1
  auto slot = [&](int cell, int s) {
    const uint8_t* p = &bg->samples[(cell * 6 + s) * 3];
    return RGBA8{p[0], p[1], p[2], 255};
  };
  // Foreground cells replace one sample every 16 frames: cell 1 when frame is 15, cell 0 when 16,
  // both into slot 1.
  for (int frame = 1; frame <= 14; ++frame) EXPECT_EQ(bg->regions(img, false), 1u) << frame;
  EXPECT_EQ(slot(1, 1), kScene);
  (void)bg->regions(img, false);  // frame 15
  EXPECT_EQ(slot(1, 1), kObject);
  EXPECT_EQ(slot(0, 1), kScene);
  (void)bg->regions(img, false);  // frame 16
  EXPECT_EQ(slot(0, 1), kObject);
  // A background cell (period 4): cell 200 (200 % 4 = 0) refreshed at frame 16 into slot 4.
  EXPECT_EQ(slot(200, (16 / 4) % 6), kScene);
  // After a second refresh the object has two matching samples and fades into the scene.
  uint16_t mask = 1;
  for (int i = 0; i < 20 && mask; ++i) mask = bg->regions(img, false);
  EXPECT_EQ(mask, 0);
}

TEST_F(BackgroundTest, RegionsAllocateNothing) {
  const RGBAImage a = scene();
  RGBAImage b = scene();
  blob(b, 10, 10, 60, 60);
  auto planes = vision::decodeJPEGPlanes(test::jpegOf(b));
  ASSERT_TRUE(planes.ok());
  const size_t before = test::allocationCount();
  uint16_t seen = 0;
  for (int i = 0; i < 8; ++i) {
    seen |= bg->regions(a, i == 0);
    seen |= bg->regions(b, false);
    seen |= bg->regions(vision::planesRef(*planes), false);
  }
  EXPECT_EQ(test::allocationCount() - before, 0u);
  EXPECT_NE(seen, 0);
}

TEST(ShadowOfTest, DarkerCopiesOnly) {
  struct Case {
    uint8_t p[3], s[3];
    bool shadow;
  } cases[] = {
      {{70, 84, 98}, {100, 120, 140}, true},      // 70 %
      {{56, 67, 78}, {100, 120, 140}, true},      // 56 %
      {{50, 60, 70}, {100, 120, 140}, false},     // 50 %: too dark
      {{100, 120, 140}, {100, 120, 140}, false},  // not darker
      {{99, 119, 139}, {100, 120, 140}, true},    // just under 100 %
      {{110, 130, 150}, {100, 120, 140}, false},  // brighter
      {{90, 60, 98}, {100, 120, 140}, false},     // other hue
      {{0, 0, 0}, {0, 0, 0}, false},              // black sample
      {{60, 0, 0}, {100, 0, 0}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shadowOf(c.p[0], c.p[1], c.p[2], c.s[0], c.s[1], c.s[2]), c.shadow)
        << int(c.p[0]) << "," << int(c.p[1]) << "," << int(c.p[2]);
  }
}

}  // namespace
}  // namespace zederez::watcher
