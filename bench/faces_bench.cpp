// Face detection on camera-sized frames, and the network interpreter alone against OpenCV's DNN
// module running the same network on the same input tensor with the same number of threads.
//
// Before any timing, both engines run one input and their head outputs must agree within 1e-3;
// otherwise the program stops with an error.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vision/face_buffers.h"
#include "vision/face_detect.h"
#include "vision/face_model.h"

#ifdef ZEDEREZ_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#endif

namespace zv = zederez::vision;

namespace {

const zv::FaceModel& model() {
  const auto& m = zv::embeddedFaceModel();
  if (!m.ok()) {
    std::fprintf(stderr, "face model: %s\n", m.error().text().c_str());
    std::exit(1);
  }
  return **m;
}

// A camera-like frame: smooth light and noise, with a face-sized textured patch.
zv::RGBAImage frame(int w, int h) {
  zv::RGBAImage img(zv::Rect{0, 0, w, h});
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> noise(-10, 10);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.at(x, y);
      int base = static_cast<int>(100 + 50 * std::sin(x * 0.01) * std::cos(y * 0.013));
      for (int c = 0; c < 3; c++)
        p[c] = static_cast<uint8_t>(std::clamp(base + noise(rng), 0, 255));
      p[3] = 255;
    }
  return img;
}

// The network input of a w x h frame, as detectFaces builds it.
struct Input {
  zv::FaceInputSize size;
  std::vector<float> data;
  zv::FaceTensor tensor() {
    zv::FaceTensor t{3, size.padHeight, size.padWidth, data.data(), 0};
    return t;
  }
};

Input networkInput(int w, int h) {
  Input in;
  in.size = zv::faceInputSize(w, h);
  in.data.assign(static_cast<size_t>(3) * in.size.padHeight * in.size.padWidth, 0.0f);
  zv::FaceTensor t = in.tensor();
  zv::fillFaceInput(frame(w, h), in.size, t, *model().workers);
  return in;
}

void setThreads(int n) {
  model().workers->setThreads(n);
#ifdef ZEDEREZ_BENCH_OPENCV
  cv::setNumThreads(n);
#endif
}

int allThreads() { return zv::availableThreads(); }

void BM_DetectFaces(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  setThreads(static_cast<int>(state.range(2)));
  zv::RGBAImage img = frame(w, h);
  for (auto _ : state) {
    auto faces = zv::detectFaces(img);
    if (!faces.ok()) state.SkipWithError("detectFaces failed");
    benchmark::DoNotOptimize(faces);
  }
  zv::FaceInputSize s = zv::faceInputSize(w, h);
  state.SetLabel("network " + std::to_string(s.padWidth) + "x" + std::to_string(s.padHeight));
}

void BM_Interpreter(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  setThreads(static_cast<int>(state.range(2)));
  Input in = networkInput(w, h);
  zv::FaceTensor t = in.tensor();
  auto set = zv::takeFaceBuffers();
  for (auto _ : state) {
    auto heads = zv::runAlloc(model(), t, *set);
    if (!heads.ok()) state.SkipWithError("runAlloc failed");
    benchmark::DoNotOptimize(heads);
    set->reset();
  }
  zv::releaseFaceBuffers(std::move(set));
}

void BM_Blur1080p(benchmark::State& state) {
  setThreads(static_cast<int>(state.range(0)));
  auto jpeg = zv::encodeJPEG(frame(1920, 1080), 85);
  for (auto _ : state) {
    auto out = zv::blurFacesFrame(*jpeg);
    if (!out.ok()) state.SkipWithError("blurFacesFrame failed");
    benchmark::DoNotOptimize(out);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  std::vector<int> counts{1, 4, allThreads()};
  if (allThreads() <= 4) counts = {1, allThreads()};
  for (int threads : counts) {
    b->Args({1920, 1080, threads});
    b->Args({640, 480, threads});
  }
  b->ArgNames({"w", "h", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_DetectFaces)->Apply(sizes);
BENCHMARK(BM_Interpreter)->Apply(sizes);
BENCHMARK(BM_Blur1080p)
    ->Arg(1)
    ->Arg(allThreads())
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#ifdef ZEDEREZ_BENCH_OPENCV

// The export with a dynamic input size first; OpenCV releases that cannot import its shape
// arithmetic (4.6 in Debian 12) run the fixed-size export of the same weights, whose reshapes
// follow the input size too. The head comparison below checks whichever ran.
const char* const kOnnx[] = {ZEDEREZ_FACE_ASSETS_DIR "/onnx/yunet_s_dynamic.onnx",
                             ZEDEREZ_FACE_ASSETS_DIR "/onnx/face_detection_yunet_2023mar.onnx"};

cv::dnn::Net& net() {
  static cv::dnn::Net n = [] {
    for (const char* path : kOnnx) {
      try {
        cv::dnn::Net m = cv::dnn::readNetFromONNX(path);
        m.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        m.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        std::printf("OpenCV %s runs %s\n", CV_VERSION, path);
        return m;
      } catch (const cv::Exception& e) {
        std::printf("OpenCV %s cannot import %s\n", CV_VERSION, path);
      }
    }
    std::fprintf(stderr, "no network for OpenCV\n");
    std::exit(1);
  }();
  return n;
}

cv::Mat blobOf(Input& in) {
  int dims[4] = {1, 3, in.size.padHeight, in.size.padWidth};
  return cv::Mat(4, dims, CV_32F, in.data.data());
}

// Runs both engines on one input and compares every head: the network's cls and obj outputs
// carry the sigmoid, bbox and kps are raw; all are laid out [1, cells, channels].
bool sameHeads(int w, int h) {
  Input in = networkInput(w, h);
  zv::FaceTensor t = in.tensor();
  auto set = zv::takeFaceBuffers();
  auto ours = zv::runAlloc(model(), t, *set);
  if (!ours.ok()) return false;
  net().setInput(blobOf(in));
  std::vector<std::string> names = net().getUnconnectedOutLayersNames();
  std::vector<cv::Mat> outs;
  net().forward(outs, names);
  const zv::FaceModel& m = model();
  double worst = 0;
  int compared = 0;
  for (const char* kind : {"cls", "obj", "bbox", "kps"}) {
    for (size_t j = 0; j < m.strides.size(); j++) {
      std::string want = std::string(kind) + "_" + std::to_string(m.strides[j]);
      size_t k = 0;
      while (k < names.size() && names[k] != want) k++;
      if (k == names.size()) {
        std::fprintf(stderr, "OpenCV output %s missing\n", want.c_str());
        return false;
      }
      const zv::FaceTensor& mine = ours->at(m.heads.at(kind)[j]);
      const cv::Mat& theirs = outs[k];
      const size_t cells = static_cast<size_t>(mine.h) * mine.w;
      if (theirs.total() != cells * mine.c) {
        std::fprintf(stderr, "OpenCV output %s has %zu numbers, ours %zu\n", want.c_str(),
                     theirs.total(), cells * mine.c);
        return false;
      }
      const bool sig = std::strcmp(kind, "cls") == 0 || std::strcmp(kind, "obj") == 0;
      const float* p = theirs.ptr<float>();
      for (size_t cell = 0; cell < cells; cell++)
        for (int c = 0; c < mine.c; c++) {
          double v = mine.d[c * cells + cell];
          if (sig) v = 1 / (1 + std::exp(-v));
          worst = std::max(worst, std::abs(v - p[cell * mine.c + c]));
        }
      compared++;
    }
  }
  zv::releaseFaceBuffers(std::move(set));
  std::printf("heads at %dx%d: %d outputs, largest difference from OpenCV %.3g\n", in.size.padWidth,
              in.size.padHeight, compared, worst);
  return worst <= 1e-3;
}

void BM_OpenCV(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  setThreads(static_cast<int>(state.range(2)));
  Input in = networkInput(w, h);
  cv::Mat blob = blobOf(in);
  std::vector<std::string> names = net().getUnconnectedOutLayersNames();
  std::vector<cv::Mat> outs;
  for (auto _ : state) {
    net().setInput(blob);
    net().forward(outs, names);
    benchmark::DoNotOptimize(outs);
  }
}

BENCHMARK(BM_OpenCV)->Apply(sizes);

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef ZEDEREZ_BENCH_OPENCV
  if (!sameHeads(1920, 1080) || !sameHeads(640, 480)) {
    std::fprintf(stderr, "the interpreter and OpenCV disagree; no timing\n");
    return 1;
  }
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
