// A stand-in ffmpeg for decoder tests: a shell script that records each run's arguments and then
// behaves as told (emit JPEGs, stall, fail).
#pragma once

#include <sys/stat.h>
#include <turbojpeg.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "support/temp_dir.h"

namespace zederez::media::testing {

// A real JPEG of the given size (a gradient).
inline std::string makeJPEG(int w, int h, int seed = 0) {
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<unsigned char>(x + seed);
      p[1] = static_cast<unsigned char>(y * 3 + seed);
      p[2] = static_cast<unsigned char>((x ^ y) + seed);
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// Width and height of a JPEG, or {0, 0}.
inline std::pair<int, int> jpegSize(const std::string& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                          static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &cs) != 0) {
    w = h = 0;
  }
  tjDestroy(tj);
  return {w, h};
}

class FakeFfmpeg {
 public:
  // `body` is shell run after the arguments are recorded; $DIR is the script's directory, where
  // frame.jpg holds a JPEG.
  explicit FakeFfmpeg(const std::string& body) {
    (void)core::writeFileAtomic(dir_.file("frame.jpg"), makeJPEG(64, 48), 0644);
    std::string script = "#!/bin/sh\nDIR='" + dir_.path() +
                         "'\n"
                         "n=$(ls \"$DIR\" | grep -c '^argv\\.')\n"
                         "n=$((n+1))\n"
                         "printf '%s\\n' \"$@\" > \"$DIR/argv.tmp.$n\"\n"
                         "mv \"$DIR/argv.tmp.$n\" \"$DIR/argv.$n\"\n" +
                         body + "\n";
    (void)core::writeFileAtomic(path(), script, 0755);
  }
  std::string path() const { return dir_.file("ffmpeg"); }
  const std::string& dir() const { return dir_.path(); }

  // How many times it was started so far.
  int runs() const {
    int n = 0;
    while (core::exists(dir_.file("argv." + std::to_string(n + 1)))) ++n;
    return n;
  }
  // The arguments of run `i` (1-based), without the program.
  std::vector<std::string> argv(int i) const {
    std::ifstream in(dir_.file("argv." + std::to_string(i)));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits (real time, up to `limit`) until at least `n` runs happened.
  bool awaitRuns(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (runs() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Behaviours.
  static std::string emitForever() {
    return "while :; do cat \"$DIR/frame.jpg\" || exit 1; sleep 0.05; done";
  }
  static std::string emitOnceThenStall() { return "cat \"$DIR/frame.jpg\"\nexec sleep 1000"; }
  static std::string stallSilently() { return "exec sleep 1000"; }
  static std::string failAtOnce() { return "exit 1"; }
  // Copies standard input to a file (the feed) while emitting frames.
  static std::string recordInputAndEmit() { return "cat > \"$DIR/stdin.$n\" &\n" + emitForever(); }

 private:
  test::TempDir dir_{"zederez-ffmpeg"};
};

}  // namespace zederez::media::testing
