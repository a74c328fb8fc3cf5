// The Watcher's background model: per cell of a 160 x 90 grid, six colour samples of the learned
// scene; a cell is foreground when fewer than two samples (and fewer than two darker "shadow"
// copies) agree with the current pixel. Foreground components of at least 16 cells, 30 in all,
// give the regions of the 3 x 3 grid where something that is not the scene stands.
//
//   auto bg = std::make_unique<watcher::watcherBackground>();  // ~300 KB, one per camera scope
//   uint16_t mask = bg->regions(image, /*reset=*/exposureChanged);
#pragma once

#include <array>
#include <cstdint>

#include "vision/image.h"

namespace zederez::watcher {

class watcherBackground {
 public:
  static constexpr int kColumns = 160;
  static constexpr int kRows = 90;
  static constexpr int kCells = kColumns * kRows;
  static constexpr int kSamplesPerCell = 6;

  // Absorbs one frame and returns the region mask of significant foreground (bit 0 top left to
  // bit 8 bottom right). With `reset` (or on the first frame) every cell is re-seeded and the
  // result is 0. Updates in place; allocates nothing.
  uint16_t regions(const vision::ImageRef& img, bool reset);

  // Collects the 4-connected components of the foreground flags (clearing them): components of
  // at least 16 cells add their region bits; the mask is returned when they hold 30 cells or more
  // in all, else 0.
  uint16_t connectedRegions();

  // Region (0..8) of a grid cell.
  static int regionOf(int row, int column) {
    return (row * 3 / kRows) * 3 + (column * 3 / kColumns);
  }

  std::array<uint8_t, kCells * kSamplesPerCell * 3> samples{};  // R, G, B per sample
  std::array<bool, kCells> foreground{};
  std::array<uint16_t, kCells> queue{};
  uint64_t frame = 0;  // frames absorbed since the last reset
};

// True when pixel P is a darker copy of sample S: P.S between 55 % and just under 100 % of |S|²,
// with |P - kS|² <= 400 k² (k = P.S / |S|²). Single precision.
bool shadowOf(uint8_t pr, uint8_t pg, uint8_t pb, uint8_t sr, uint8_t sg, uint8_t sb);

}  // namespace zederez::watcher
