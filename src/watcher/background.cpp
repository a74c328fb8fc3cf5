/*
 * Remembers several past colours for each cell of a grid and marks a cell as foreground when the
 * new colour fits too few of them. Each frame is classified and blended into the memory in one
 * pass, then neighbouring foreground cells are grouped into a region mask. The samples and the
 * frame counter carry over between calls, so frames must come in order; the foreground flags are
 * used up by the grouping.
 */
#include "watcher/background.h"

namespace zederez::watcher {

// Projects the new colour p onto the remembered colour s and accepts it as a darker shade of the
// same hue when the ratio k is at least 0.55 and below 1. For s = (200, 100, 50) and p = (140, 70,
// 35), k is 0.7 and nothing is left over. The tolerance shrinks with brightness, to a distance of
// 20 * k.
bool shadowOf(uint8_t pr, uint8_t pg, uint8_t pb, uint8_t sr, uint8_t sg, uint8_t sb) {
  const float r = pr, g = pg, b = pb, s0 = sr, s1 = sg, s2 = sb;
  const float m = s0 * s0 + s1 * s1 + s2 * s2;
  // A black sample has no direction to project on, and k would divide by zero.
  if (m == 0) return false;
  const float u = r * s0 + g * s1 + b * s2;
  if (u < 0.55f * m || u >= m) return false;
  const float k = u / m;
  const float dr = r - k * s0, dg = g - k * s1, db = b - k * s2;
  return dr * dr + dg * dg + db * db <= 400 * k * k;
}

uint16_t watcherBackground::regions(const vision::ImageRef& img, bool reset) {
  // Frame 0 overwrites the stored samples below, so resetting the counter is enough to start
  // afresh.
  if (reset) frame = 0;
  const vision::Rect bounds = img.bounds();
  const int64_t w = bounds.width(), h = bounds.height();
  auto absorb = [&](auto sample) {
    for (int r = 0; r < kRows; ++r) {
      const int y = bounds.y0 + static_cast<int>(h * r / kRows);
      for (int c = 0; c < kColumns; ++c) {
        const int x = bounds.x0 + static_cast<int>(w * c / kColumns);
        const int cell = r * kColumns + c;
        vision::RGB16 p16 = sample(x, y);
        const uint8_t p[3] = {static_cast<uint8_t>(p16.r >> 8), static_cast<uint8_t>(p16.g >> 8),
                              static_cast<uint8_t>(p16.b >> 8)};
        uint8_t* s = &samples[static_cast<size_t>(cell) * kSamplesPerCell * 3];
        if (frame == 0) {
          for (int i = 0; i < kSamplesPerCell; ++i) {
            s[3 * i] = p[0];
            s[3 * i + 1] = p[1];
            s[3 * i + 2] = p[2];
          }
          foreground[cell] = false;
          continue;
        }
        int matches = 0, shadows = 0;
        for (int i = 0; i < kSamplesPerCell; ++i) {
          const uint8_t* q = s + 3 * i;
          const int dr = q[0] - p[0], dg = q[1] - p[1], db = q[2] - p[2];
          // Squared form of a colour distance of at most 20: (11, 11, 11) gives 363 and matches,
          // (12, 12, 12) gives 432 and does not.
          if (dr * dr + dg * dg + db * db <= 400) {
            if (++matches >= 2) break;
          } else if (shadowOf(p[0], p[1], p[2], q[0], q[1], q[2])) {
            if (++shadows >= 2) break;
          }
        }
        // Matches and shadows are counted apart, so one of each still leaves the cell in the
        // foreground.
        const bool fg = matches < 2 && shadows < 2;
        foreground[cell] = fg;
        // Staggered refresh: background cells replace a sample every 4 frames, foreground cells
        // every 16, so still objects fade into the scene.
        const uint64_t period = fg ? 16 : 4;
        // The cell number offsets the schedule so neighbours refresh on different frames.
        // Background cell 5 has offset 1 and refreshes at frame 3, where g = 4.
        const uint64_t g = static_cast<uint64_t>(cell) % period + frame;
        if (g % period == 0) {
          uint8_t* slot = s + 3 * ((g / period) % kSamplesPerCell);
          slot[0] = p[0];
          slot[1] = p[1];
          slot[2] = p[2];
        }
      }
    }
  };
  if (bounds.empty()) {
    // No pixels: every sample point reads black.
    absorb([](int, int) { return vision::RGB16{}; });
  } else {
    vision::withSampler(img, absorb);
  }
  ++frame;
  return connectedRegions();
}

uint16_t watcherBackground::connectedRegions() {
  uint16_t mask = 0;
  int total = 0;
  for (int start = 0; start < kCells; ++start) {
    if (!foreground[start]) continue;
    // Cleared as soon as it is queued, so a cell enters the queue once and belongs to one group.
    foreground[start] = false;
    int head = 0, tail = 0;
    queue[tail++] = static_cast<uint16_t>(start);
    uint16_t bits = 0;
    while (head < tail) {
      const int cell = queue[head++];
      const int r = cell / kColumns, c = cell % kColumns;
      bits |= static_cast<uint16_t>(1u << regionOf(r, c));
      auto visit = [&](int n) {
        if (foreground[n]) {
          foreground[n] = false;
          queue[tail++] = static_cast<uint16_t>(n);
        }
      };
      // The column tests keep the last cell of a row from joining the first cell of the next.
      if (c > 0) visit(cell - 1);
      if (c < kColumns - 1) visit(cell + 1);
      if (r > 0) visit(cell - kColumns);
      if (r < kRows - 1) visit(cell + kColumns);
    }
    // After the search, tail is the group's cell count. Groups under 16 cells are dropped, and the
    // rest must total 30: two groups of 16 report their regions, a single group of 20 reports 0.
    if (tail >= 16) {
      mask |= bits;
      total += tail;
    }
  }
  return total >= 30 ? mask : 0;
}

}  // namespace zederez::watcher
