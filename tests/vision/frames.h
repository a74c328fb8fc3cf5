// Small generated frames for the vision and watcher tests.
#pragma once

#include <cstdint>
#include <string>

#include "vision/image.h"

namespace zederez::test {

// An opaque image of one colour.
vision::RGBAImage solidImage(int w, int h, vision::RGBA8 c);
// A JPEG of one colour (quality 95, 4:2:0).
std::string solidJpeg(int w, int h, vision::RGBA8 c);
// A JPEG of `img` at `quality`.
std::string jpegOf(const vision::RGBAImage& img, int quality = 95);

}  // namespace zederez::test
