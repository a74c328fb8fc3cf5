/*
 * Reads the face detector's test files as raw bytes from a folder fixed at compile time, and
 * decodes two of them into an RGBA photo and a float array. Both decoders use the same reader,
 * which reports no error itself: an unreadable file arrives as an empty string, which makes the
 * photo loader throw and the number loader return an empty vector.
 */
#include "face_testdata.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zederez::test {

std::string faceAsset(const std::string& name) {
  std::ifstream f(std::string(ZEDEREZ_FACE_ASSETS_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

vision::RGBAImage hopperImage() {
  std::string ppm = faceAsset("testdata/hopper.ppm");
  // P6 header: magic, width, height, maxval, with '#' comments to the end of a line.
  size_t pos = 0;
  // Advances the shared pos, so each call continues after the last token; at the end of the data
  // it returns an empty string.
  auto token = [&]() {
    for (;;) {
      while (pos < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[pos]))) pos++;
      if (pos < ppm.size() && ppm[pos] == '#') {
        while (pos < ppm.size() && ppm[pos] != '\n') pos++;
        continue;
      }
      break;
    }
    size_t start = pos;
    while (pos < ppm.size() && !std::isspace(static_cast<unsigned char>(ppm[pos]))) pos++;
    return ppm.substr(start, pos - start);
  };
  if (token() != "P6") throw std::runtime_error("hopper.ppm: not P6");
  int w = std::stoi(token()), h = std::stoi(token());
  if (token() != "255") throw std::runtime_error("hopper.ppm: maxval");
  pos++;  // the single blank after maxval
  // Widening to size_t before multiplying keeps a large width times height from overflowing int.
  if (ppm.size() < pos + static_cast<size_t>(w) * h * 3)
    throw std::runtime_error("hopper.ppm: short");
  vision::RGBAImage img(vision::Rect{0, 0, w, h});
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const char* p = ppm.data() + pos + (static_cast<size_t>(y) * w + x) * 3;
      uint8_t* q = img.at(x, y);
      q[0] = static_cast<uint8_t>(p[0]);
      q[1] = static_cast<uint8_t>(p[1]);
      q[2] = static_cast<uint8_t>(p[2]);
      q[3] = 255;
    }
  }
  return img;
}

std::vector<float> hopperHeads() {
  std::string raw = faceAsset("testdata/hopper_heads_ref.f32");
  // Integer division drops a partial last value: 10 bytes give 2 floats.
  std::vector<float> out(raw.size() / 4);
  std::memcpy(out.data(), raw.data(), out.size() * 4);  // little-endian like the machine
  return out;
}

}  // namespace zederez::test
