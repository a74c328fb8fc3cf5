// Context frames against the cost of a plain decode + encode of the same camera frame, and the
// per-frame Watcher measurements.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ratio.h"
#include "vision/camera_context.h"
#include "vision/image.h"
#include "vision/motion_filter.h"
#include "watcher/background.h"

namespace zv = zederez::vision;

namespace {

// A camera-like picture: smooth light, texture and a few hard edges, encoded like a camera would
// (quality 85, 4:2:0).
std::string cameraFrame(int w, int h) {
  zv::RGBAImage img(zv::Rect{0, 0, w, h});
  // The fixed seed gives the same noise, and so the same picture, on every run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
      const int base = static_cast<int>(90 + 60 * std::sin(fx * 6) * std::cos(fy * 4));
      // Cells of 37 by 23 pixels; where the column and row numbers add up to a multiple of 5, red
      // rises and blue falls by 50. The cell at the origin (0 + 0) is one, its right neighbour (1
      // + 0) is not.
      const int block = ((x / 37) + (y / 23)) % 5 == 0 ? 50 : 0;
      p[0] = static_cast<uint8_t>(std::clamp(base + block + noise(rng), 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(base + 20 + noise(rng), 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(base + 40 - block + noise(rng), 0, 255));
      p[3] = 255;
    }
  }
  return *zv::encodeJPEG(img, 85);
}

zv::CameraContext fourAreas(const std::string& visibility) {
  zv::CameraContext c;
  c.Version = 2;
  c.Visibility = visibility;
  c.General = "yard";
  c.Reference = zv::ContextReference{1280, 720};
  auto area = [](std::string id, double x, double y, double w, double h, std::string kind,
                 bool ai) {
    zv::ContextArea a;
    a.ID = std::move(id);
    a.X = x, a.Y = y, a.Width = w, a.Height = h;
    a.Kind = std::move(kind);
    a.IncludeInAI = ai;
    return a;
  };
  c.Areas = {area("gate", 0.05, 0.1, 0.3, 0.5, "", true),
             area("drive", 0.4, 0.3, 0.5, 0.6, "", true),
             area("door", 0.7, 0.05, 0.2, 0.3, "", false),
             area("neighbour", 0.0, 0.7, 0.25, 0.3, "hidden", false)};
  return c;
}

struct Frame {
  int w, h;
  std::string jpeg;
};
// Builds each size once and keeps it, so encoding the picture stays out of the timed loops. The
// unique_ptr keeps returned references valid while the vector grows. There is no lock, so calls
// must come from one thread at a time.
const Frame& frame(int w, int h) {
  static std::vector<std::unique_ptr<Frame>> frames;
  for (auto& f : frames) {
    if (f->w == w && f->h == h) return *f;
  }
  frames.push_back(std::make_unique<Frame>(Frame{w, h, cameraFrame(w, h)}));
  return *frames.back();
}

// The floor: the same frame decoded to RGB and encoded at quality 85 with TurboJPEG, handles and
// buffers reused, nothing else.
void BM_PlainDecodeEncode(benchmark::State& state) {
  const Frame& f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  tjhandle dec = tjInitDecompress(), enc = tjInitCompress();
  std::vector<unsigned char> rgb(static_cast<size_t>(f.w) * f.h * 3);
  // tjBufSize gives the largest JPEG this size and subsampling can need, so one buffer suffices
  // and TJFLAG_NOREALLOC can forbid growing it.
  unsigned long cap = tjBufSize(f.w, f.h, TJSAMP_420);
  unsigned char* out = tjAlloc(static_cast<int>(cap));
  for (auto _ : state) {
    if (tjDecompress2(dec, reinterpret_cast<const unsigned char*>(f.jpeg.data()), f.jpeg.size(),
                      rgb.data(), f.w, f.w * 3, f.h, TJPF_RGB, 0) != 0) {
      state.SkipWithError("decode");
      break;
    }
    // Passed in as the buffer's capacity and returned as the JPEG's length. It is reset each pass,
    // or the next one would claim only the last picture's length as room.
    unsigned long size = cap;
    if (tjCompress2(enc, rgb.data(), f.w, f.w * 3, f.h, TJPF_RGB, &out, &size, TJSAMP_420, 85,
                    TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError("encode");
      break;
    }
    benchmark::DoNotOptimize(size);
  }
  tjFree(out);
  tjDestroy(dec);
  tjDestroy(enc);
}

// Frame and context are made before the loop, so only contextFrame is timed, from JPEG bytes to
// its result. A failure ends the case with an error, and RatioReporter then has no time for its
// ratio.
void contextFrameBench(benchmark::State& state, const std::string& visibility) {
  const Frame& f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::optional<zv::CameraContext> ctx = fourAreas(visibility);
  for (auto _ : state) {
    auto out = zv::contextFrame(f.jpeg, ctx);
    if (!out.ok()) {
      state.SkipWithError("context frame failed");
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
}
void BM_ContextFrame(benchmark::State& state) { contextFrameBench(state, "entire"); }
void BM_ContextFrameSelected(benchmark::State& state) { contextFrameBench(state, "selected"); }

// Decoding is done beforehand, so only measure is timed. One filter sees the same unchanged
// picture on each pass; argument 1 passes the YCbCr planes and 0 the RGBA image.
void BM_MotionMeasure(benchmark::State& state) {
  const Frame& f = frame(1920, 1080);
  auto a = zv::decodeJPEG(f.jpeg);
  auto planes = zv::decodeJPEGPlanes(f.jpeg);
  zv::MotionFilter filter;
  const bool usePlanes = state.range(0) == 1;
  for (auto _ : state) {
    auto r = usePlanes ? filter.measure(zv::planesRef(*planes), true) : filter.measure(*a, true);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(usePlanes ? "ycbcr planes" : "rgba");
}

// Set up like BM_MotionMeasure, with one background object living through all passes of a run.
void BM_BackgroundRegions(benchmark::State& state) {
  const Frame& f = frame(1920, 1080);
  auto a = zv::decodeJPEG(f.jpeg);
  auto planes = zv::decodeJPEGPlanes(f.jpeg);
  auto bg = std::make_unique<zederez::watcher::watcherBackground>();
  const bool usePlanes = state.range(0) == 1;
  for (auto _ : state) {
    auto r = usePlanes ? bg->regions(zv::planesRef(*planes), false) : bg->regions(*a, false);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(usePlanes ? "ycbcr planes" : "rgba");
}

}  // namespace

// The names and sizes here must match the strings built in main: a ratio whose side did not run is
// left out without a message.
BENCHMARK(BM_PlainDecodeEncode)
    ->Args({640, 360})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextFrame)->Args({640, 360})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextFrameSelected)
    ->Args({640, 360})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MotionMeasure)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BackgroundRegions)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  namespace zb = zederez::bench;
  std::vector<zb::Ratio> ratios;
  for (const char* size : {"640/360", "1920/1080"}) {
    const std::string floor = std::string("BM_PlainDecodeEncode/") + size;
    // A goal of 0.9 means that if the plain decode and encode takes 10 ms, the context frame may
    // take at most 9 ms.
    ratios.push_back({std::string("context frame entire ") + size,
                      std::string("BM_ContextFrame/") + size, floor, 0.9});
    ratios.push_back({std::string("context frame selected ") + size,
                      std::string("BM_ContextFrameSelected/") + size, floor, 0.9});
  }
  return zb::runWithRatios(argc, argv, ratios);
}
