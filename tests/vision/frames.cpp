/*
 * Builds plain test frames and their JPEG bytes; an encoding error is thrown as an exception, so
 * callers get the bytes directly and need no result check.
 */
#include "frames.h"

#include <stdexcept>

namespace zederez::test {

vision::RGBAImage solidImage(int w, int h, vision::RGBA8 c) {
  vision::RGBAImage img(vision::Rect{0, 0, w, h});
  img.fill(img.bounds(), c);
  return img;
}

std::string jpegOf(const vision::RGBAImage& img, int quality) {
  auto out = vision::encodeJPEG(img, quality);
  if (!out.ok()) throw std::runtime_error("test frame: " + out.error().text());
  return *out;
}

std::string solidJpeg(int w, int h, vision::RGBA8 c) { return jpegOf(solidImage(w, h, c)); }

}  // namespace zederez::test
