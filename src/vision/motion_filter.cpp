/*
 * Reduces each frame to a fixed grid of luminance samples and compares it with the grid kept from
 * the previous call. The two lists swap roles after each frame, so frames must arrive in order on
 * one object, and the first one is only stored.
 */
#include "vision/motion_filter.h"

#include <array>
#include <cmath>

namespace zederez::vision {

MotionResult MotionFilter::measure(const ImageRef& img, bool wantRegions) {
  if (scratch.size() != kSamples) scratch.resize(kSamples);
  // Both lists get their storage on the first frame, so no later frame allocates.
  if (previous.capacity() < kSamples) previous.reserve(kSamples);
  const Rect b = img.bounds();
  double sum = 0;
  if (b.empty()) {
    // Nothing to read: an empty image samples as black everywhere.
    std::fill(scratch.begin(), scratch.end(), 0.0);
  } else {
    withSampler(img, [&](auto sample) {
      for (int r = 0; r < kRows; ++r) {
        // Widened to 64 bits so the product cannot overflow. At height 1080, row 35 reads y =
        // 1050; images smaller than the grid repeat pixels.
        const int y = b.y0 + static_cast<int>(static_cast<int64_t>(b.height()) * r / kRows);
        for (int c = 0; c < kColumns; ++c) {
          const int x = b.x0 + static_cast<int>(static_cast<int64_t>(b.width()) * c / kColumns);
          const RGB16 p = sample(x, y);
          const double lum = (0.299 * p.r + 0.587 * p.g + 0.114 * p.b) / 257;
          scratch[r * kColumns + c] = lum;
          sum += lum;
        }
      }
    });
  }
  if (previous.size() != kSamples) {
    previous.swap(scratch);
    return {true, false, false, 0};
  }
  double previousSum = 0;
  for (double v : previous) previousSum += v;
  const double shift = (sum - previousSum) / kSamples;

  int changed = 0;
  std::array<int, 9> perRegion{};
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      const int j = r * kColumns + c;
      // A uniform rise of 30 levels leaves a difference of 0 here, so it counts as exposure, not
      // motion.
      if (std::fabs(scratch[j] - previous[j] - shift) > 15) {
        ++changed;
        // Row 0, column 50 gives 150 / 64 = 2, the top right region.
        if (wantRegions) ++perRegion[(r / 12) * 3 + (c * 3) / kColumns];
      }
    }
  }
  previous.swap(scratch);

  MotionResult out;
  // Of 2304 samples, at least 35 must change. Scattered changes can leave every region under 9,
  // giving motion with no region bits.
  out.motion = static_cast<double>(changed) / kSamples > 0.015;
  out.exposure = std::fabs(shift) > 25;
  if (out.motion && wantRegions) {
    for (int i = 0; i < 9; ++i) {
      if (perRegion[i] >= 9) out.regions |= static_cast<uint16_t>(1u << i);
    }
  }
  return out;
}

}  // namespace zederez::vision
