// Where camera frames flow: splitting ffmpeg's output into JPEGs, and storing each frame.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/media_decode.h"

namespace zederez::media {
namespace {

std::string jpeg640x360(int seed) {
  const int w = 640, h = 360;
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<unsigned char>(x + seed);
      p[1] = static_cast<unsigned char>(y + 2 * seed);
      p[2] = static_cast<unsigned char>((x * y) >> 6);
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// ffmpeg's output: 30 different 640x360 JPEGs back to back.
const std::string& stream() {
  static const std::string s = [] {
    std::string all;
    for (int i = 0; i < 30; ++i) all += jpeg640x360(i);
    return all;
  }();
  return s;
}

void BM_ReadJPEGs(benchmark::State& state) {
  const std::string& data = stream();
  size_t images = 0;
  for (auto _ : state) {
    size_t pos = 0;
    core::Error err = readJPEGs(
        [&](char* buf, size_t n) -> core::Result<size_t> {
          if (pos >= data.size()) return kEndOfStream;
          size_t take = std::min(n, data.size() - pos);  // 32 KiB reads
          std::memcpy(buf, data.data() + pos, take);
          pos += take;
          return take;
        },
        [&](std::string&& jpeg) {
          benchmark::DoNotOptimize(jpeg.data());
          ++images;
        });
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["images/s"] =
      benchmark::Counter(static_cast<double>(images), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadJPEGs);

// One frame into the store (as the decoding task does) and one private copy out (as FrameAfter
// does for a reader).
void BM_FrameStore(benchmark::State& state) {
  const std::string jpeg = jpeg640x360(1);
  Stream s;
  core::WallTime t{};
  for (auto _ : state) {
    std::string copy = jpeg;  // readJPEGs hands over a fresh copy
    t += std::chrono::milliseconds(1);
    s.store(std::move(copy), t, "software");
    auto [frame, at] = s.frameAfter(t - std::chrono::milliseconds(1));
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * jpeg.size()));
}
BENCHMARK(BM_FrameStore);

}  // namespace
}  // namespace zederez::media

BENCHMARK_MAIN();
