// The Watcher's cheap frame-difference filter: 64 x 36 luminance samples per frame, whatever the
// resolution, compared with the previous frame after removing the mean brightness shift.
//
//   vision::MotionFilter f;                       // one per capture loop, not shared
//   auto m = f.measure(image, /*wantRegions=*/true);
//   if (m.motion && (m.regions & (1 << 2))) ...   // top right
#pragma once

#include <cstdint>
#include <vector>

#include "vision/image.h"

namespace zederez::vision {

struct MotionResult {
  bool first = false;     // there was no previous frame; this one was only stored
  bool motion = false;    // more than 1.5 % of the samples changed
  bool exposure = false;  // the whole picture changed brightness by more than 25 levels
  uint16_t regions = 0;   // bit i: region i of the 3 x 3 grid changed (only with motion)
  bool operator==(const MotionResult&) const = default;
};

class MotionFilter {
 public:
  static constexpr int kColumns = 64;
  static constexpr int kRows = 36;
  static constexpr int kSamples = kColumns * kRows;

  // Compares `img` with the previous frame and keeps it as the new previous frame. Allocates
  // nothing after the first call (the two sample lists swap roles).
  MotionResult measure(const ImageRef& img, bool wantRegions);

  // Forgets the previous frame (after a gap); the next measure reports first = true. Keeps the
  // storage.
  void forget() { previous.clear(); }

  std::vector<double> previous;  // luminance samples of the previous frame, 0..255
  std::vector<double> scratch;   // reused for the next frame
};

}  // namespace zederez::vision
