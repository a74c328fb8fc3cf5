// Face detection on camera-sized frames, and the network interpreter alone against OpenCV's DNN
// module running the same network on the same input tensor with the same number of threads.
//
// Before any timing, both engines run one input and their head outputs must agree within 1e-3;
// otherwise the program stops with an error.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ratio.h"
#include "vision/face_buffers.h"
#include "vision/face_detect.h"
#include "vision/face_model.h"

#ifdef ZEDEREZ_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace zv = zederez::vision;

namespace {

// Times face detection on synthetic frames in stages: the full detector, the network alone, the
// input fill alone, and a JPEG-to-blurred-frame run. With OpenCV built in, its forward pass and a
// matching hand-written pipeline are timed as well. The benchmarks share one embedded model and
// its workers, so a thread count stays in force until the next benchmark sets its own. main first
// compares the two engines' heads, then pairs benchmarks by their full printed names, so argument
// names and thread counts in sizes and main must stay in step.
const zv::FaceModel& model() {
  const auto& m = zv::embeddedFaceModel();
  if (!m.ok()) {
    std::fprintf(stderr, "face model: %s\n", m.error().text().c_str());
    std::exit(1);
  }
  // The first star opens the result, the second follows the pointer it holds.
  return **m;
}

// A camera-like frame: smooth light and noise, with a face-sized textured patch.
zv::RGBAImage frame(int w, int h) {
  zv::RGBAImage img(zv::Rect{0, 0, w, h});
  // The fixed seed gives the same pixels for a given size on every call, so both engines and all
  // thread counts work on one picture.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> noise(-10, 10);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.at(x, y);
      // The base lies between 50 and 150 and the noise adds at most 10 either way, so values stay
      // within 40 to 160 and the clamp does not flatten the texture.
      int base = static_cast<int>(100 + 50 * std::sin(x * 0.01) * std::cos(y * 0.013));
      // Each colour channel draws its own noise, so neighbouring channels differ.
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
  // Returns a view into data, channels first, and owns nothing: the Input must outlive it and data
  // must not be resized while it is in use.
  zv::FaceTensor tensor() {
    zv::FaceTensor t{3, size.padHeight, size.padWidth, data.data(), 0};
    return t;
  }
};

// The order matters: the size fixes the buffer length, and the tensor may be taken only once the
// buffer is allocated, because it stores the raw pointer. Callers take a fresh tensor from the
// returned Input.
Input networkInput(int w, int h) {
  Input in;
  in.size = zv::faceInputSize(w, h);
  // Widening the 3 first makes the whole product size_t arithmetic.
  in.data.assign(static_cast<size_t>(3) * in.size.padHeight * in.size.padWidth, 0.0f);
  zv::FaceTensor t = in.tensor();
  zv::fillFaceInput(frame(w, h), in.size, t, *model().workers);
  return in;
}

// Context switches of the whole process (every thread) so far: voluntary (waits) and
// involuntary (preemption).
std::pair<int64_t, int64_t> contextSwitches() {
  // Zeroed first, so the counts read as 0 if getrusage fills nothing in.
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return {u.ru_nvcsw, u.ru_nivcsw};
}

// Reports the context switches per iteration since `before`.
void switchesPerRun(benchmark::State& state, std::pair<int64_t, int64_t> before) {
  const auto now = contextSwitches();
  // kAvgIterations divides by the iteration count: 300 waits over 100 iterations show as 3.
  state.counters["waits"] = benchmark::Counter(static_cast<double>(now.first - before.first),
                                               benchmark::Counter::kAvgIterations);
  state.counters["preempted"] = benchmark::Counter(static_cast<double>(now.second - before.second),
                                                   benchmark::Counter::kAvgIterations);
}

// Both engines get the same count, since a ratio between different thread counts would mean
// nothing. The setting is process-wide, so each benchmark calls this before its loop.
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
  // Built once outside the loop, so drawing the frame is not timed.
  zv::RGBAImage img = frame(w, h);
  for (auto _ : state) {
    auto faces = zv::detectFaces(img);
    if (!faces.ok()) state.SkipWithError("detectFaces failed");
    benchmark::DoNotOptimize(faces);
  }
  // The label shows the padded size the network really sees, which can differ from the frame size
  // in the arguments.
  zv::FaceInputSize s = zv::faceInputSize(w, h);
  state.SetLabel("network " + std::to_string(s.padWidth) + "x" + std::to_string(s.padHeight));
}

// Times the forward pass alone: the input is filled and the working buffers are taken before the
// loop starts.
void BM_Interpreter(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  setThreads(static_cast<int>(state.range(2)));
  Input in = networkInput(w, h);
  zv::FaceTensor t = in.tensor();
  auto set = zv::takeFaceBuffers();
  // Taken after the setup, so that switches caused by filling the input are not charged to the
  // network.
  const auto switches = contextSwitches();
  for (auto _ : state) {
    auto heads = zv::runAlloc(model(), t, *set);
    if (!heads.ok()) state.SkipWithError("runAlloc failed");
    benchmark::DoNotOptimize(heads);
    // Comes after the last use of heads, and makes the same buffer set ready for the next run
    // instead of taking another one.
    set->reset();
  }
  switchesPerRun(state, switches);
  zv::releaseFaceBuffers(std::move(set));
}

// The network input fill alone (resampling when the frame is larger than the network side).
void BM_FillInput(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  setThreads(static_cast<int>(state.range(2)));
  const zv::RGBAImage img = frame(w, h);
  // This already fills the buffer once, so the loop overwrites memory that is allocated and
  // touched.
  Input in = networkInput(w, h);
  zv::FaceTensor t = in.tensor();
  for (auto _ : state) {
    zv::fillFaceInput(img, in.size, t, *model().workers);
    benchmark::DoNotOptimize(in.data.data());
  }
}

void BM_Blur1080p(benchmark::State& state) {
  setThreads(static_cast<int>(state.range(0)));
  // Encoded once before the loop; the timed call starts from finished JPEG bytes.
  auto jpeg = zv::encodeJPEG(frame(1920, 1080), 85);
  for (auto _ : state) {
    auto out = zv::blurFacesFrame(*jpeg);
    if (!out.ok()) state.SkipWithError("blurFacesFrame failed");
    benchmark::DoNotOptimize(out);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  std::vector<int> counts{1, 4, allThreads()};
  // Avoids a repeated or oversubscribed count: 8 threads give 1, 4, 8, while 4 give 1, 4 and 2
  // give 1, 2.
  if (allThreads() <= 4) counts = {1, allThreads()};
  for (int threads : counts) {
    // The order is width, height, threads, as the benchmarks read range(0), range(1) and range(2).
    b->Args({1920, 1080, threads});
    b->Args({640, 480, threads});
  }
  // These names and UseRealTime become part of the benchmark name, such as
  // BM_Interpreter/w:640/h:480/threads:1/real_time, which main spells out. Wall time is needed
  // because CPU time of the calling thread leaves out the workers.
  b->ArgNames({"w", "h", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_DetectFaces)->Apply(sizes);
BENCHMARK(BM_Interpreter)->Apply(sizes);
// One thread only; main sets the 640x480 case against the detectFaces run of the same size and
// count.
BENCHMARK(BM_FillInput)
    ->Args({640, 480, 1})
    ->Args({1920, 1080, 1})
    ->ArgNames({"w", "h", "threads"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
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

// Loads on the first call and keeps the network for the whole run. An import that throws moves on
// to the next path; if none loads, the program exits, so callers always get a usable network.
cv::dnn::Net& net() {
  static cv::dnn::Net n = [] {
    for (const char* path : kOnnx) {
      try {
        cv::dnn::Net m = cv::dnn::readNetFromONNX(path);
        // Pins OpenCV to its own CPU code, so a build with other backends does not change what is
        // compared.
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

// The Mat is only a header over in.data, without a copy, so the Input must outlive it. Both
// engines therefore read the very same floats.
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
  // forward fills outs in the order of names, so an index found in names also selects the output.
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
      // The head list of each kind runs parallel to strides, so j picks the same scale in both.
      const zv::FaceTensor& mine = ours->at(m.heads.at(kind)[j]);
      const cv::Mat& theirs = outs[k];
      const size_t cells = static_cast<size_t>(mine.h) * mine.w;
      // Checked before comparing, because the loops below index both arrays by our dimensions.
      if (theirs.total() != cells * mine.c) {
        std::fprintf(stderr, "OpenCV output %s has %zu numbers, ours %zu\n", want.c_str(),
                     theirs.total(), cells * mine.c);
        return false;
      }
      // Our cls and obj heads are still raw, so they need the sigmoid before they can be compared.
      const bool sig = std::strcmp(kind, "cls") == 0 || std::strcmp(kind, "obj") == 0;
      const float* p = theirs.ptr<float>();
      for (size_t cell = 0; cell < cells; cell++)
        for (int c = 0; c < mine.c; c++) {
          // Ours is stored channel by channel, OpenCV's cell by cell. With 4 channels and 100
          // cells, channel 2 of cell 5 is at 205 here and at 22 there.
          double v = mine.d[c * cells + cell];
          if (sig) v = 1 / (1 + std::exp(-v));
          worst = std::max(worst, std::abs(v - p[cell * mine.c + c]));
        }
      compared++;
    }
  }
  // Given back only after the last read of ours.
  zv::releaseFaceBuffers(std::move(set));
  std::printf("heads at %dx%d: %d outputs, largest difference from OpenCV %.3g\n", in.size.padWidth,
              in.size.padHeight, compared, worst);
  return worst <= 1e-3;
}

void BM_OpenCV(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  setThreads(static_cast<int>(state.range(2)));
  Input in = networkInput(w, h);
  // Shares in's floats, so in has to stay alive through the loop.
  cv::Mat blob = blobOf(in);
  std::vector<std::string> names = net().getUnconnectedOutLayersNames();
  std::vector<cv::Mat> outs;
  const auto switches = contextSwitches();
  for (auto _ : state) {
    // Inside the timed part, because each OpenCV run begins with handing over its input.
    net().setInput(blob);
    net().forward(outs, names);
    benchmark::DoNotOptimize(outs);
  }
  switchesPerRun(state, switches);
}

BENCHMARK(BM_OpenCV)->Apply(sizes);

// What detectFaces does, with OpenCV: colour conversion, resize when larger than the network
// side, padding, blob, forward pass, decoding of the heads and non-maximum suppression.
void BM_OpenCVPipeline(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  setThreads(static_cast<int>(state.range(2)));
  zv::RGBAImage img = frame(w, h);
  const zv::FaceInputSize size = zv::faceInputSize(w, h);
  const zv::FaceModel& m = model();
  std::vector<std::string> names = net().getUnconnectedOutLayersNames();
  // Finds an output by name, as the order is OpenCV's choice. A name not found would give
  // names.size(), but main's head check has already shown that the names used here exist.
  auto output = [&](const std::string& name) {
    for (size_t k = 0; k < names.size(); k++)
      if (names[k] == name) return k;
    return names.size();
  };
  std::vector<cv::Mat> outs;
  // Declared outside the loop so that their storage is reused from one iteration to the next.
  cv::Mat bgr, resized, padded, blob;
  std::vector<cv::Rect2d> boxes;
  std::vector<float> scores;
  std::vector<int> kept;
  for (auto _ : state) {
    // Wraps the frame's own pixels without a copy; the stride tells OpenCV where each row begins.
    cv::Mat rgba(h, w, CV_8UC4, img.data(), static_cast<size_t>(img.stride()));
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    const cv::Mat* src = &bgr;
    if (size.width != w || size.height != h) {
      cv::resize(bgr, resized, cv::Size(size.width, size.height), 0, 0, cv::INTER_LINEAR);
      src = &resized;
    }
    // Padding goes only to the bottom and right, so the picture keeps its origin and the boxes
    // need no offset later.
    cv::copyMakeBorder(*src, padded, 0, size.padHeight - size.height, 0, size.padWidth - size.width,
                       cv::BORDER_CONSTANT, cv::Scalar());
    // The defaults apply no scaling, mean or channel swap: the network gets plain BGR values as
    // floats.
    cv::dnn::blobFromImage(padded, blob);
    net().setInput(blob);
    net().forward(outs, names);
    boxes.clear();
    scores.clear();
    for (int s : m.strides) {
      const cv::Mat& cls = outs[output("cls_" + std::to_string(s))];
      const cv::Mat& obj = outs[output("obj_" + std::to_string(s))];
      const cv::Mat& box = outs[output("bbox_" + std::to_string(s))];
      // Cells run row by row. A padded width of 640 at stride 32 gives 20 columns, so cell 45 is
      // column 5, row 2.
      const int cols = size.padWidth / s, cells = static_cast<int>(cls.total());
      for (int i = 0; i < cells; i++) {
        // The geometric mean of both outputs: 0.81 and 0.64 give 0.72.
        const float score = std::sqrt(cls.ptr<float>()[i] * obj.ptr<float>()[i]);
        // Written as a negated comparison so that a NaN score is dropped too.
        if (!(score >= zv::kFaceScoreThreshold)) continue;
        const float* b = box.ptr<float>() + 4 * i;
        // Offsets are in cells: offsets of 0.5 in cell 45 at stride 32 put the centre at 176, 80.
        const double cx = (b[0] + i % cols) * s, cy = (b[1] + i / cols) * s;
        // Sizes are logarithms in units of the stride, so 0 means a box one stride wide.
        const double bw = std::exp(b[2]) * s, bh = std::exp(b[3]) * s;
        // Turns centre and size into a corner box and divides by the scale to return to frame
        // coordinates. At scale 0.5, a centre of 176 and width of 32 give a left edge of 320.
        boxes.emplace_back((cx - bw / 2) / size.scale, (cy - bh / 2) / size.scale, bw / size.scale,
                           bh / size.scale);
        scores.push_back(score);
      }
    }
    cv::dnn::NMSBoxes(boxes, scores, static_cast<float>(zv::kFaceScoreThreshold),
                      static_cast<float>(zv::kFaceOverlapThreshold), kept);
    benchmark::DoNotOptimize(kept.data());
  }
}

BENCHMARK(BM_OpenCVPipeline)->Apply(sizes);

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef ZEDEREZ_BENCH_OPENCV
  // Both sizes must agree before anything is timed, since a speed ratio says little if the engines
  // compute different things.
  if (!sameHeads(1920, 1080) || !sameHeads(640, 480)) {
    std::fprintf(stderr, "the interpreter and OpenCV disagree; no timing\n");
    return 1;
  }
#endif
  namespace zb = zederez::bench;
  std::vector<zb::Ratio> ratios;
  // Must give the same counts as sizes, or the names below would refer to benchmarks that were not
  // registered.
  std::vector<int> counts{1, 4, allThreads()};
  if (allThreads() <= 4) counts = {1, allThreads()};
  for (int threads : counts) {
    for (const char* size : {"w:1920/h:1080", "w:640/h:480"}) {
      const std::string args =
          std::string(size) + "/threads:" + std::to_string(threads) + "/real_time";
      ratios.push_back({"interpreter / OpenCV forward " + args, "BM_Interpreter/" + args,
                        "BM_OpenCV/" + args, 0.8});
      // Only the single-threaded 640x480 pair carries a nonzero last number.
      ratios.push_back({"detectFaces / OpenCV pipeline " + args, "BM_DetectFaces/" + args,
                        "BM_OpenCVPipeline/" + args,
                        threads == 1 && std::string(size) == "w:640/h:480" ? 0.6 : 0});
    }
  }
  ratios.push_back({"input fill / detectFaces w:640/h:480/threads:1",
                    "BM_FillInput/w:640/h:480/threads:1/real_time",
                    "BM_DetectFaces/w:640/h:480/threads:1/real_time"});
  return zb::runWithRatios(argc, argv, ratios);
}
