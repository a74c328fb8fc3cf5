// Test data of the face detector: the asset folder's files and the test photo.
#pragma once

#include <string>
#include <vector>

#include "vision/image.h"

namespace zederez::test {

// The bytes of `name` in the face asset folder (empty when unreadable; the test then fails).
std::string faceAsset(const std::string& name);
// testdata/hopper.ppm as an opaque RGBA image (128 x 128).
vision::RGBAImage hopperImage();
// testdata/hopper_heads_ref.f32 as numbers.
std::vector<float> hopperHeads();

}  // namespace zederez::test
