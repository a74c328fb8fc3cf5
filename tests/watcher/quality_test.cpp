/*
 * Pins down the quality flags of a single frame, their JSON form and the summary that collects
 * them over many frames. The check takes the picture, the current and previous frame's strings and
 * the time between them: repeats come from comparing the strings, darkness and brightness from a
 * 16 x 12 grid of points. The limits are tested from both sides, so a changed comparison or
 * rounding fails here.
 */
#include "watcher/quality.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "frames.h"

namespace zederez::watcher {
namespace {

using namespace std::chrono_literals;
using vision::RGBA8;

// 16 x 12 pixels: each quality point reads its own pixel. `n` pixels get `a`, the rest `b`.
vision::RGBAImage points(int n, RGBA8 a, RGBA8 b) {
  vision::RGBAImage img = test::solidImage(16, 12, b);
  // Pixels are painted row by row: n = 20 fills row 0 and the first four of row 1. n may go up to
  // 192, the whole image.
  for (int i = 0; i < n; ++i) img.fill({i % 16, i / 16, i % 16 + 1, i / 16 + 1}, a);
  return img;
}

TEST(WatcherQualityTest, RepeatAndGap) {
  const auto img = test::solidImage(32, 24, {90, 90, 90, 255});
  EXPECT_EQ(watcherQuality(img, "abc", "abc", 500ms), (watchQuality{true, false, false, 0}));
  // The picture is the same, but the strings differ, so this is no repeat.
  EXPECT_EQ(watcherQuality(img, "abc", "abd", 500ms), (watchQuality{}));
  EXPECT_EQ(watcherQuality(img, "abc", "abc", 2500ms), (watchQuality{true, false, false, 2500}));
  EXPECT_EQ(watcherQuality(img, "abc", "x", 2000ms).GapMS, 0);
  EXPECT_EQ(watcherQuality(img, "abc", "x", 2001ms).GapMS, 2001);
  // The limit is compared before rounding: 2000.999 ms is over 2000 ms and counts as a gap, then
  // loses its fraction.
  EXPECT_EQ(watcherQuality(img, "abc", "x", 2000ms + 999us).GapMS, 2000);  // whole milliseconds
  // No previous frame: neither a repeat nor a gap.
  EXPECT_EQ(watcherQuality(img, "", "", 10s), (watchQuality{}));
  EXPECT_EQ(watcherQuality(img, "abc", "", 10s), (watchQuality{}));
}

TEST(WatcherQualityTest, NearlyBlackAndNearlyWhiteThresholds) {
  const RGBA8 dark{7, 7, 7, 255}, notDark{8, 7, 7, 255};
  const RGBA8 bright{248, 248, 248, 255}, notBright{248, 247, 248, 255};
  const RGBA8 mid{120, 120, 120, 255};
  // 188 of 192 points is 97.9 % and enough; 187 is 97.4 % and not.
  EXPECT_TRUE(watcherQuality(points(188, dark, mid), "a", "", 0s).NearlyBlack);
  EXPECT_FALSE(watcherQuality(points(187, dark, mid), "a", "", 0s).NearlyBlack);
  // All 192 points qualify except for one channel at 8, so each channel must be below 8, not just
  // their average.
  EXPECT_FALSE(watcherQuality(points(192, notDark, mid), "a", "", 0s).NearlyBlack);
  EXPECT_TRUE(watcherQuality(points(188, bright, mid), "a", "", 0s).NearlyWhite);
  EXPECT_FALSE(watcherQuality(points(187, bright, mid), "a", "", 0s).NearlyWhite);
  EXPECT_FALSE(watcherQuality(points(192, notBright, mid), "a", "", 0s).NearlyWhite);
  // Sampled on a 16 x 12 grid whatever the size: a bigger frame of the same layout agrees.
  vision::RGBAImage big = test::solidImage(160, 120, dark);
  // Grid points are 10 pixels apart here, so this strip removes 16 of them and leaves 176 dark,
  // below the 188 needed.
  big.fill({0, 0, 160, 10}, mid);  // the first grid row: 16 points not dark
  EXPECT_FALSE(watcherQuality(big, "a", "", 0s).NearlyBlack);
  big.fill({0, 0, 40, 10}, dark);  // 4 of them dark again: 180 dark
  EXPECT_FALSE(watcherQuality(big, "a", "", 0s).NearlyBlack);
  big.fill({0, 0, 160, 10}, dark);
  big.fill({0, 0, 10, 10}, mid);  // 191 dark
  EXPECT_TRUE(watcherQuality(big, "a", "", 0s).NearlyBlack);
}

TEST(WatchQualityJsonTest, ZeroMembersAreLeftOut) {
  // ordered_json keeps insertion order, so these string comparisons also fix the order of the
  // members.
  EXPECT_EQ(nlohmann::ordered_json(watchQuality{}).dump(), "{}");
  EXPECT_EQ(nlohmann::ordered_json(watchQuality{true, true, true, 2500}).dump(),
            R"({"Repeat":true,"NearlyBlack":true,"NearlyWhite":true,"GapMS":2500})");
  EXPECT_EQ(nlohmann::ordered_json(watchQuality{false, false, true, 0}).dump(),
            R"({"NearlyWhite":true})");
  EXPECT_EQ(nlohmann::ordered_json(watchQualitySummary{}).dump(), "{}");
  EXPECT_EQ(nlohmann::ordered_json(watchQualitySummary{3, 0, 1, 4000}).dump(),
            R"({"Repeats":3,"NearlyWhite":1,"LongestGapMS":4000})");

  // Members missing from the JSON read as false or 0, which matches leaving them out when writing.
  const auto q = nlohmann::json::parse(R"({"Repeat":true,"GapMS":3000})").get<watchQuality>();
  EXPECT_EQ(q, (watchQuality{true, false, false, 3000}));
  const auto s = nlohmann::ordered_json::parse(R"({"NearlyBlack":2})").get<watchQualitySummary>();
  EXPECT_EQ(s, (watchQualitySummary{0, 2, 0, 0}));
  EXPECT_THROW(nlohmann::json::parse(R"({"GapMS":"1"})").get<watchQuality>(),
               nlohmann::json::exception);
}

TEST(WatchQualitySummaryTest, AddAndMerge) {
  watchQualitySummary a;
  a.add({true, false, false, 0});
  a.add({true, true, false, 2500});
  a.add({false, false, true, 2100});
  // Flags are counted, but the gap is a maximum: of 0, 2500 and 2100 it keeps 2500.
  EXPECT_EQ(a, (watchQualitySummary{2, 1, 1, 2500}));
  watchQualitySummary b{1, 0, 4, 2400};
  b.merge(a);
  // Merging adds the counts, as in 4 + 1 = 5, and keeps the longer gap.
  EXPECT_EQ(b, (watchQualitySummary{3, 1, 5, 2500}));
  watchQualitySummary c{0, 0, 0, 9000};
  c.merge(a);
  EXPECT_EQ(c.LongestGapMS, 9000);
}

}  // namespace
}  // namespace zederez::watcher
