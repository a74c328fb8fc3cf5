#include "vision/face_model.h"

#include <sched.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "vision/face_blurring.h"

namespace zederez::vision {

// ---- workers ----

struct FaceWorkers::Batch {
  const std::function<void(int64_t, int64_t)>* work = nullptr;
  int64_t n = 0, chunk = 0;
  int parts = 0;
  int next = 0;  // guarded by the pool's mu_
  int done = 0;  // guarded by the pool's mu_
  std::condition_variable finished;
};

int availableThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned h = std::thread::hardware_concurrency();
  return h > 0 ? static_cast<int>(h) : 1;
}

FaceWorkers::FaceWorkers(int threads) {
  threads = std::max(1, threads);
  threads_ = threads;
  pool_.reserve(threads - 1);
  for (int i = 1; i < threads; i++) pool_.emplace_back([this] { loop(); });
}

FaceWorkers::~FaceWorkers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : pool_) t.join();
}

void FaceWorkers::setThreads(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  threads_ = std::clamp(n, 1, maxThreads());
}

int FaceWorkers::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_;
}

void FaceWorkers::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Batch* b = queue_.front();
    int part = b->next++;
    if (b->next == b->parts) queue_.erase(queue_.begin());
    lock.unlock();
    int64_t from = part * b->chunk;
    (*b->work)(from, std::min(from + b->chunk, b->n));
    lock.lock();
    // The caller may return as soon as it sees the last part done; b is not touched after this.
    if (++b->done == b->parts) b->finished.notify_all();
  }
}

void FaceWorkers::parallel(int64_t n, const std::function<void(int64_t, int64_t)>& work) {
  run(n, INT64_MAX, 1, work);
}

void FaceWorkers::parallelFine(int64_t n, int64_t cost,
                               const std::function<void(int64_t, int64_t)>& work) {
  run(n, std::max<int64_t>(1, cost / kCostPerThread), kFinePartsPerThread, work);
}

void FaceWorkers::run(int64_t n, int64_t maxThreads, int partsPerThread,
                      const std::function<void(int64_t, int64_t)>& work) {
  if (n <= 0) return;
  int64_t workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers = std::min<int64_t>({n, maxThreads, stop_ ? 1 : threads_});
  }
  if (workers < 2) {
    work(0, n);
    return;
  }
  Batch b;
  b.work = &work;
  b.n = n;
  const int64_t parts = std::min<int64_t>(n, workers * partsPerThread);
  b.chunk = (n + parts - 1) / parts;
  b.parts = static_cast<int>((n + b.chunk - 1) / b.chunk);
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(&b);
  lock.unlock();
  // Wake only as many workers as the threads allowed for this batch, less the caller.
  for (int64_t i = 1; i < std::min<int64_t>(workers, b.parts); i++) wake_.notify_one();
  lock.lock();
  // The caller takes parts too, so a batch finishes even when every worker is busy elsewhere.
  while (b.next < b.parts) {
    int part = b.next++;
    if (b.next == b.parts) queue_.erase(std::find(queue_.begin(), queue_.end(), &b));
    lock.unlock();
    int64_t from = part * b.chunk;
    work(from, std::min(from + b.chunk, n));
    lock.lock();
    ++b.done;
  }
  b.finished.wait(lock, [&b] { return b.done == b.parts; });
}

// ---- loading ----

namespace {

bool readPair(const nlohmann::json& j, std::array<int64_t, 2>& out) {
  if (!j.is_array() || j.size() != 2) return false;
  for (int i = 0; i < 2; i++) {
    if (!j[i].is_number_integer()) return false;
    out[i] = j[i].get<int64_t>();
  }
  return true;
}

bool readInt(const nlohmann::json& node, const char* key, int& out) {
  auto it = node.find(key);
  if (it == node.end() || !it->is_number_integer()) return false;
  int64_t v = it->get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool parseNode(const nlohmann::json& j, FaceNode& n) {
  if (!j.is_object()) return false;
  auto op = j.find("op");
  auto in = j.find("in");
  auto out = j.find("out");
  if (op == j.end() || !op->is_string() || in == j.end() || !in->is_array() || out == j.end() ||
      !out->is_string())
    return false;
  n.op = op->get<std::string>();
  for (const auto& name : *in) {
    if (!name.is_string()) return false;
    n.in.push_back(name.get<std::string>());
  }
  n.out = out->get<std::string>();
  if (n.op != "conv") return true;
  auto w = j.find("w");
  auto b = j.find("b");
  auto shape = j.find("shape");
  if (w == j.end() || !readPair(*w, n.w) || b == j.end() || !readPair(*b, n.b)) return false;
  if (shape == j.end() || !shape->is_array() || shape->size() != 4) return false;
  for (int i = 0; i < 4; i++) {
    const auto& v = (*shape)[i];
    if (!v.is_number_integer() || v.get<int64_t>() <= 0 || v.get<int64_t>() > 65536) return false;
    n.shape[i] = static_cast<int>(v.get<int64_t>());
  }
  return readInt(j, "stride", n.stride) && readInt(j, "pad", n.pad) && readInt(j, "group", n.group);
}

bool inBlock(const std::array<int64_t, 2>& r, size_t blockSize) {
  return r[0] >= 0 && r[1] >= 0 && static_cast<uint64_t>(r[0]) <= blockSize &&
         static_cast<uint64_t>(r[1]) <= blockSize - static_cast<uint64_t>(r[0]);
}

core::Result<std::shared_ptr<FaceModel>> parseGraph(std::string_view graphJson) {
  auto m = std::make_shared<FaceModel>();
  nlohmann::json j = nlohmann::json::parse(graphJson, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return kFaceBlurringUnavailable;
  try {
    m->input = j.at("input").get<std::string>();
    for (const auto& s : j.at("strides")) {
      int64_t v = s.get<int64_t>();
      if (v <= 0 || v > 4096) return kFaceBlurringUnavailable;
      m->strides.push_back(static_cast<int>(v));
    }
    for (const auto& [kind, names] : j.at("heads").items()) {
      m->heads[kind] = names.get<std::vector<std::string>>();
    }
    for (const auto& node : j.at("nodes")) {
      FaceNode n;
      if (!parseNode(node, n)) return kFaceBlurringUnavailable;
      m->nodes.push_back(std::move(n));
    }
  } catch (const nlohmann::json::exception&) {
    return kFaceBlurringUnavailable;
  }
  return m;
}

}  // namespace

core::Result<std::shared_ptr<const FaceModel>> loadFaceModel(std::string_view graphJson,
                                                             std::string_view weights,
                                                             int threads) {
  auto parsed = parseGraph(graphJson);
  if (!parsed.ok()) return parsed.error();
  std::shared_ptr<FaceModel> m = std::move(*parsed);

  if (weights.size() % 4 != 0) return kFaceBlurringUnavailable;
  m->weights.resize(weights.size() / 4);
  for (size_t i = 0; i < m->weights.size(); i++) {
    uint32_t bits = 0;
    for (int k = 3; k >= 0; k--) bits = (bits << 8) | static_cast<uint8_t>(weights[i * 4 + k]);
    m->weights[i] = std::bit_cast<float>(bits);
  }

  for (size_t i = 0; i < m->nodes.size(); i++) {
    for (const auto& name : m->nodes[i].in) m->lastUse[name] = i;
  }

  for (const FaceNode& n : m->nodes) {
    if (n.op != "conv") continue;
    const int out = n.shape[0], inPer = n.shape[1], k = n.shape[2];
    if (n.group <= 0 || out % n.group != 0) return kFaceBlurringUnavailable;
    if (n.w[1] != static_cast<int64_t>(out) * inPer * k * k) return kFaceBlurringUnavailable;
    if (n.b[1] != out) return kFaceBlurringUnavailable;
    if (!inBlock(n.w, m->weights.size()) || !inBlock(n.b, m->weights.size()))
      return kFaceBlurringUnavailable;
    if (n.stride <= 0 || n.pad < 0) return kFaceBlurringUnavailable;
  }

  for (const char* kind : {"cls", "obj", "bbox"}) {
    auto it = m->heads.find(kind);
    if (it == m->heads.end() || it->second.size() != m->strides.size())
      return kFaceBlurringUnavailable;
    for (const auto& name : it->second) m->lastUse[name] = m->nodes.size();
  }

  m->workers = std::make_shared<FaceWorkers>(threads > 0 ? threads : availableThreads());
  return std::shared_ptr<const FaceModel>(std::move(m));
}

const core::Result<std::shared_ptr<const FaceModel>>& embeddedFaceModel() {
  static const core::Result<std::shared_ptr<const FaceModel>> model =
      loadFaceModel(embeddedFaceGraph(), embeddedFaceWeights());
  return model;
}

// ---- operations ----

namespace {

// Tensors larger than this (numbers) are refused; the network input is bounded far below it.
constexpr int64_t kMaxTensorNumbers = int64_t{1} << 28;

core::Result<FaceTensor> allocate(FaceAllocator& alloc, int64_t c, int64_t h, int64_t w) {
  if (c <= 0 || h <= 0 || w <= 0 || c * h > kMaxTensorNumbers || c * h * w > kMaxTensorNumbers)
    return kFaceBlurringUnavailable;
  return alloc.tensor(static_cast<int>(c), static_cast<int>(h), static_cast<int>(w));
}

// For operations that write every number of their output.
core::Result<FaceTensor> allocateForOverwrite(FaceAllocator& alloc, int64_t c, int64_t h,
                                              int64_t w) {
  if (c <= 0 || h <= 0 || w <= 0 || c * h > kMaxTensorNumbers || c * h * w > kMaxTensorNumbers)
    return kFaceBlurringUnavailable;
  return alloc.tensorForOverwrite(static_cast<int>(c), static_cast<int>(h), static_cast<int>(w));
}

struct ConvGeometry {
  int out = 0, inPer = 0, k = 0, stride = 0, pad = 0, group = 0;
  int oh = 0, ow = 0;
  bool relu = false;  // a relu on the output, fused into the convolution
};

core::Result<ConvGeometry> geometry(const FaceTensor& in, const FaceNode& node) {
  ConvGeometry g{node.shape[0], node.shape[1], node.shape[2], node.stride, node.pad, node.group};
  if (g.group <= 0 || g.stride <= 0 || g.pad < 0) return kFaceBlurringUnavailable;
  if (static_cast<int64_t>(g.inPer) * g.group != in.c) return kFaceBlurringUnavailable;
  int64_t hh = static_cast<int64_t>(in.h) + 2 * static_cast<int64_t>(g.pad) - g.k;
  int64_t ww = static_cast<int64_t>(in.w) + 2 * static_cast<int64_t>(g.pad) - g.k;
  if (hh < 0 || ww < 0) return kFaceBlurringUnavailable;
  g.oh = static_cast<int>(hh / g.stride + 1);
  g.ow = static_cast<int>(ww / g.stride + 1);
  return g;
}

// Output range [lo, hi) whose input index o*stride + off (off = kernel position - pad) lies in
// [0, n).
inline void validRange(int outN, int stride, int off, int n, int& lo, int& hi) {
  lo = off >= 0 ? 0 : (-off + stride - 1) / stride;
  int64_t last = static_cast<int64_t>(n) - 1 - off;  // largest o*stride allowed
  hi = last < 0 ? 0 : static_cast<int>(std::min<int64_t>(outN, last / stride + 1));
  if (lo > hi) lo = hi;
}

void convPlainChannel(const FaceModel& m, const FaceTensor& in, FaceTensor& out,
                      const ConvGeometry& g, const FaceNode& node, int o) {
  const float* W = m.weights.data() + node.w[0];
  float* dst = out.plane(o);
  std::fill(dst, dst + static_cast<size_t>(g.oh) * g.ow, m.weights[node.b[0] + o]);
  const int grp = o / (g.out / g.group);
  for (int i = 0; i < g.inPer; i++) {
    const float* src = in.plane(grp * g.inPer + i);
    for (int y = 0; y < g.k; y++) {
      for (int x = 0; x < g.k; x++) {
        float wv = W[((static_cast<size_t>(o) * g.inPer + i) * g.k + y) * g.k + x];
        if (wv == 0) continue;
        int r0, r1, c0, c1;
        validRange(g.oh, g.stride, y - g.pad, in.h, r0, r1);
        validRange(g.ow, g.stride, x - g.pad, in.w, c0, c1);
        for (int r = r0; r < r1; r++) {
          const float* srow = src + static_cast<size_t>(y + g.stride * r - g.pad) * in.w;
          float* drow = dst + static_cast<size_t>(r) * g.ow;
          for (int c = c0; c < c1; c++) drow[c] += wv * srow[x + g.stride * c - g.pad];
        }
      }
    }
  }
}

// ---- fast paths ----
//
// Each keeps the plain order of additions for every output number (bias, then input channel,
// kernel row, kernel column), so only the rounding of fused multiply-adds can differ. The kernels
// are compiled twice, for the x86-64 baseline and for AVX2 with FMA, and picked at run time.

#if defined(__x86_64__) && defined(__GNUC__)
#define ZEDEREZ_FACE_AVX2 1
#define ZEDEREZ_INLINE inline __attribute__((always_inline))
bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
// Defines name(...) that runs name##Body(...) compiled for AVX2 + FMA when the processor has it.
#define ZEDEREZ_FACE_KERNEL(name, params, args)                                   \
  __attribute__((target("avx2,fma"))) void name##Avx2 params { name##Body args; } \
  void name##Base params { name##Body args; }                                     \
  void name params {                                                              \
    if (haveAvx2())                                                               \
      name##Avx2 args;                                                            \
    else                                                                          \
      name##Base args;                                                            \
  }
#else
#define ZEDEREZ_INLINE inline
#define ZEDEREZ_FACE_KERNEL(name, params, args) \
  void name params { name##Body args; }
#endif

constexpr int kRows = 4;    // output channels per block
constexpr int kLanes = 16;  // pixels per block

ZEDEREZ_INLINE float reluOf(float v) { return v > 0 ? v : 0.0f; }

// out[r][p] = bias[r] + sum_i w[r * ldw + i] * x[i * ldx + p] for r < rows (<= kRows) and
// p in [p0, p1); then relu when asked.
void gemmBlockBase(const float* w, size_t ldw, const float* x, size_t ldx, int inN,
                   const float* bias, float* out, size_t ldo, int rows, size_t p0, size_t p1,
                   bool relu) {
  size_t p = p0;
  if (rows == kRows) {
    for (; p + kLanes <= p1; p += kLanes) {
      float acc[kRows][kLanes];
      for (int r = 0; r < kRows; r++)
        for (int j = 0; j < kLanes; j++) acc[r][j] = bias[r];
      const float* xi = x + p;
      for (int i = 0; i < inN; i++, xi += ldx) {
        const float w0 = w[i], w1 = w[ldw + i], w2 = w[2 * ldw + i], w3 = w[3 * ldw + i];
        for (int j = 0; j < kLanes; j++) {
          acc[0][j] += w0 * xi[j];
          acc[1][j] += w1 * xi[j];
          acc[2][j] += w2 * xi[j];
          acc[3][j] += w3 * xi[j];
        }
      }
      for (int r = 0; r < kRows; r++)
        for (int j = 0; j < kLanes; j++)
          out[r * ldo + p + j] = relu ? reluOf(acc[r][j]) : acc[r][j];
    }
  }
  for (int r = 0; r < rows; r++) {
    for (size_t q = p; q < p1; q++) {
      float a = bias[r];
      for (int i = 0; i < inN; i++) a += w[r * ldw + i] * x[static_cast<size_t>(i) * ldx + q];
      out[r * ldo + q] = relu ? reluOf(a) : a;
    }
  }
}

#ifdef ZEDEREZ_FACE_AVX2
__attribute__((target("avx2,fma"))) void gemmBlockAvx2(const float* w, size_t ldw, const float* x,
                                                       size_t ldx, int inN, const float* bias,
                                                       float* out, size_t ldo, int rows, size_t p0,
                                                       size_t p1, bool relu) {
  const __m256 zero = _mm256_setzero_ps();
// The relu as max(v, 0), which gives 0 for NaN and -0 like the plain comparison.
#define ZEDEREZ_FIN(v) (relu ? _mm256_max_ps((v), zero) : (v))
  size_t p = p0;
  if (rows == kRows) {
    const float *w0 = w, *w1 = w + ldw, *w2 = w + 2 * ldw, *w3 = w + 3 * ldw;
    for (; p + 16 <= p1; p += 16) {
      __m256 a00 = _mm256_set1_ps(bias[0]), a01 = a00;
      __m256 a10 = _mm256_set1_ps(bias[1]), a11 = a10;
      __m256 a20 = _mm256_set1_ps(bias[2]), a21 = a20;
      __m256 a30 = _mm256_set1_ps(bias[3]), a31 = a30;
      const float* xi = x + p;
      for (int i = 0; i < inN; i++, xi += ldx) {
        const __m256 x0 = _mm256_loadu_ps(xi), x1 = _mm256_loadu_ps(xi + 8);
        __m256 b = _mm256_broadcast_ss(w0 + i);
        a00 = _mm256_fmadd_ps(b, x0, a00);
        a01 = _mm256_fmadd_ps(b, x1, a01);
        b = _mm256_broadcast_ss(w1 + i);
        a10 = _mm256_fmadd_ps(b, x0, a10);
        a11 = _mm256_fmadd_ps(b, x1, a11);
        b = _mm256_broadcast_ss(w2 + i);
        a20 = _mm256_fmadd_ps(b, x0, a20);
        a21 = _mm256_fmadd_ps(b, x1, a21);
        b = _mm256_broadcast_ss(w3 + i);
        a30 = _mm256_fmadd_ps(b, x0, a30);
        a31 = _mm256_fmadd_ps(b, x1, a31);
      }
      float* o = out + p;
      _mm256_storeu_ps(o, ZEDEREZ_FIN(a00));
      _mm256_storeu_ps(o + 8, ZEDEREZ_FIN(a01));
      _mm256_storeu_ps(o + ldo, ZEDEREZ_FIN(a10));
      _mm256_storeu_ps(o + ldo + 8, ZEDEREZ_FIN(a11));
      _mm256_storeu_ps(o + 2 * ldo, ZEDEREZ_FIN(a20));
      _mm256_storeu_ps(o + 2 * ldo + 8, ZEDEREZ_FIN(a21));
      _mm256_storeu_ps(o + 3 * ldo, ZEDEREZ_FIN(a30));
      _mm256_storeu_ps(o + 3 * ldo + 8, ZEDEREZ_FIN(a31));
    }
  } else {
    // Fewer rows (the last block of an odd channel count): one row at a time, 8 pixels a step.
    for (int r = 0; r < rows; r++) {
      const float* wr = w + r * ldw;
      for (size_t q = p; q + 8 <= p1; q += 8) {
        __m256 a = _mm256_set1_ps(bias[r]);
        const float* xi = x + q;
        for (int i = 0; i < inN; i++, xi += ldx)
          a = _mm256_fmadd_ps(_mm256_broadcast_ss(wr + i), _mm256_loadu_ps(xi), a);
        _mm256_storeu_ps(out + r * ldo + q, ZEDEREZ_FIN(a));
      }
    }
    p += (p1 - p) / 8 * 8;
  }
  for (int r = 0; r < rows; r++) {
    for (size_t q = p; q < p1; q++) {
      float a = bias[r];
      for (int i = 0; i < inN; i++)
        a = std::fma(w[r * ldw + i], x[static_cast<size_t>(i) * ldx + q], a);
      out[r * ldo + q] = relu ? reluOf(a) : a;
    }
  }
#undef ZEDEREZ_FIN
}
#endif

void gemmBlock(const float* w, size_t ldw, const float* x, size_t ldx, int inN, const float* bias,
               float* out, size_t ldo, int rows, size_t p0, size_t p1, bool relu) {
#ifdef ZEDEREZ_FACE_AVX2
  if (haveAvx2()) return gemmBlockAvx2(w, ldw, x, ldx, inN, bias, out, ldo, rows, p0, p1, relu);
#endif
  gemmBlockBase(w, ldw, x, ldx, inN, bias, out, ldo, rows, p0, p1, relu);
}

// dst[0..n) += wv * src[0..n)
ZEDEREZ_INLINE void axpyBody(float* dst, const float* src, float wv, int n) {
  for (int j = 0; j < n; j++) dst[j] += wv * src[j];
}
ZEDEREZ_FACE_KERNEL(axpy, (float* dst, const float* src, float wv, int n), (dst, src, wv, n))

// One output row of a 3x3 depthwise convolution with pad 1 over rows a, b, c (a row of zeros for
// those outside the input) of width n >= 2.
ZEDEREZ_INLINE void dw3RowBody(const float* a, const float* b, const float* c, const float* w,
                               float bias, float* dst, int n, bool relu) {
  {
    float v = bias;  // column 0: the left taps fall outside
    v += w[1] * a[0];
    v += w[2] * a[1];
    v += w[4] * b[0];
    v += w[5] * b[1];
    v += w[7] * c[0];
    v += w[8] * c[1];
    dst[0] = relu ? reluOf(v) : v;
  }
  const float w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3], w4 = w[4], w5 = w[5], w6 = w[6],
              w7 = w[7], w8 = w[8];
  for (int x = 1; x < n - 1; x++) {
    float v = bias;
    v += w0 * a[x - 1];
    v += w1 * a[x];
    v += w2 * a[x + 1];
    v += w3 * b[x - 1];
    v += w4 * b[x];
    v += w5 * b[x + 1];
    v += w6 * c[x - 1];
    v += w7 * c[x];
    v += w8 * c[x + 1];
    dst[x] = relu ? reluOf(v) : v;
  }
  {
    const int x = n - 1;  // the right taps fall outside
    float v = bias;
    v += w0 * a[x - 1];
    v += w1 * a[x];
    v += w3 * b[x - 1];
    v += w4 * b[x];
    v += w6 * c[x - 1];
    v += w7 * c[x];
    dst[x] = relu ? reluOf(v) : v;
  }
}
ZEDEREZ_FACE_KERNEL(dw3Row,
                    (const float* a, const float* b, const float* c, const float* w, float bias,
                     float* dst, int n, bool relu),
                    (a, b, c, w, bias, dst, n, relu))

ZEDEREZ_INLINE void reluRangeBody(const float* src, float* dst, size_t n) {
  for (size_t j = 0; j < n; j++) dst[j] = reluOf(src[j]);
}
ZEDEREZ_FACE_KERNEL(reluRange, (const float* src, float* dst, size_t n), (src, dst, n))

ZEDEREZ_INLINE void addRangeBody(const float* a, const float* b, float* dst, size_t n) {
  for (size_t j = 0; j < n; j++) dst[j] = a[j] + b[j];
}
ZEDEREZ_FACE_KERNEL(addRange, (const float* a, const float* b, float* dst, size_t n),
                    (a, b, dst, n))

ZEDEREZ_INLINE void maxpoolRowBody(const float* a, const float* b, float* dst, int ow) {
  for (int x = 0; x < ow; x++) {
    float m0 = std::max(a[2 * x], a[2 * x + 1]);
    float m1 = std::max(b[2 * x], b[2 * x + 1]);
    dst[x] = std::max(m0, m1);
  }
}
ZEDEREZ_FACE_KERNEL(maxpoolRow, (const float* a, const float* b, float* dst, int ow),
                    (a, b, dst, ow))

// Pixel tiles of a GEMM: small enough to keep a block's inputs in the first-level caches.
constexpr size_t kTile = 256;

void conv1x1(const FaceModel& m, const FaceTensor& in, FaceTensor& out, const ConvGeometry& g,
             const FaceNode& node) {
  const size_t pixels = static_cast<size_t>(in.h) * in.w;
  const int64_t oBlocks = (g.out + kRows - 1) / kRows;
  const int64_t tiles = static_cast<int64_t>((pixels + kTile - 1) / kTile);
  const float* W = m.weights.data() + node.w[0];
  const float* B = m.weights.data() + node.b[0];
  const int64_t cost = static_cast<int64_t>(pixels) * g.out * g.inPer;
  m.workers->parallelFine(oBlocks * tiles, cost, [&](int64_t from, int64_t to) {
    for (int64_t item = from; item < to; item++) {
      int o = static_cast<int>(item % oBlocks) * kRows;
      size_t p0 = static_cast<size_t>(item / oBlocks) * kTile;
      gemmBlock(W + static_cast<size_t>(o) * g.inPer, g.inPer, in.d, pixels, g.inPer, B + o,
                out.plane(o), pixels, std::min(kRows, g.out - o), p0, std::min(p0 + kTile, pixels),
                g.relu);
    }
  });
}

// Group-1 convolutions of any kernel: one output row at a time, its input patches gathered into
// a (channels x k x k) by width matrix, then the same block product as the 1x1 convolution.
void convRows(const FaceModel& m, const FaceTensor& in, FaceTensor& out, const ConvGeometry& g,
              const FaceNode& node) {
  const int depth = g.inPer * g.k * g.k;
  const float* W = m.weights.data() + node.w[0];
  const float* B = m.weights.data() + node.b[0];
  const size_t plane = static_cast<size_t>(g.oh) * g.ow;
  const int64_t cost = static_cast<int64_t>(plane) * g.out * depth;
  m.workers->parallelFine(g.oh, cost, [&](int64_t from, int64_t to) {
    // Kept per thread so repeated detections do not allocate.
    thread_local std::vector<float> patch;
    patch.resize(static_cast<size_t>(depth) * g.ow);
    for (int64_t r = from; r < to; r++) {
      float* row = patch.data();
      for (int i = 0; i < g.inPer; i++) {
        const float* src = in.plane(i);
        for (int y = 0; y < g.k; y++) {
          int iy = y + g.stride * static_cast<int>(r) - g.pad;
          for (int x = 0; x < g.k; x++, row += g.ow) {
            if (iy < 0 || iy >= in.h) {
              std::fill(row, row + g.ow, 0.0f);
              continue;
            }
            const float* srow = src + static_cast<size_t>(iy) * in.w;
            int c0, c1;
            validRange(g.ow, g.stride, x - g.pad, in.w, c0, c1);
            std::fill(row, row + c0, 0.0f);
            const float* s0 = srow + (x - g.pad);
            for (int c = c0; c < c1; c++) row[c] = s0[g.stride * c];
            std::fill(row + c1, row + g.ow, 0.0f);
          }
        }
      }
      for (int o = 0; o < g.out; o += kRows) {
        gemmBlock(W + static_cast<size_t>(o) * depth, depth, patch.data(), g.ow, depth, B + o,
                  out.plane(o) + static_cast<size_t>(r) * g.ow, plane, std::min(kRows, g.out - o),
                  0, g.ow, g.relu);
      }
    }
  });
}

// Rows of output per work item of a depthwise convolution.
constexpr int kBand = 16;

// Stride-1 convolutions with one input channel per group (depthwise): row by row, each output
// row built in the first-level cache from contiguous runs of input; 3x3 with pad 1 in one pass.
void convDepthwise(const FaceModel& m, const FaceTensor& in, FaceTensor& out, const ConvGeometry& g,
                   const FaceNode& node) {
  const float* W = m.weights.data() + node.w[0];
  const float* B = m.weights.data() + node.b[0];
  const int perGroup = g.out / g.group;
  const bool three = g.k == 3 && g.pad == 1 && in.w >= 2;
  const int64_t bands = (g.oh + kBand - 1) / kBand;
  const int64_t cost = static_cast<int64_t>(g.out) * g.oh * g.ow * g.k * g.k;
  m.workers->parallelFine(g.out * bands, cost, [&](int64_t from, int64_t to) {
    thread_local std::vector<float> zeros;
    if (three && zeros.size() < static_cast<size_t>(in.w)) zeros.assign(in.w, 0.0f);
    for (int64_t item = from; item < to; item++) {
      const int o = static_cast<int>(item / bands);
      const int r0 = static_cast<int>(item % bands) * kBand, r1 = std::min(g.oh, r0 + kBand);
      const float* src = in.plane(o / perGroup);
      const float* w = W + static_cast<size_t>(o) * g.k * g.k;
      float* dst = out.plane(o);
      for (int r = r0; r < r1; r++) {
        float* drow = dst + static_cast<size_t>(r) * g.ow;
        if (three) {
          auto row = [&](int iy) {
            return iy >= 0 && iy < in.h ? src + static_cast<size_t>(iy) * in.w : zeros.data();
          };
          dw3Row(row(r - 1), row(r), row(r + 1), w, B[o], drow, in.w, g.relu);
          continue;
        }
        std::fill(drow, drow + g.ow, B[o]);
        for (int y = 0; y < g.k; y++) {
          int iy = r + y - g.pad;
          if (iy < 0 || iy >= in.h) continue;
          const float* srow = src + static_cast<size_t>(iy) * in.w;
          for (int x = 0; x < g.k; x++) {
            float wv = w[y * g.k + x];
            if (wv == 0) continue;
            int c0, c1;
            validRange(g.ow, 1, x - g.pad, in.w, c0, c1);
            if (c1 > c0) axpy(drow + c0, srow + c0 + x - g.pad, wv, c1 - c0);
          }
        }
        if (g.relu) reluRange(drow, drow, g.ow);
      }
    }
  });
}

// Splits an element-wise pass over n numbers into pieces worth a thread.
void elementwise(const FaceModel& m, size_t n, const std::function<void(size_t, size_t)>& fn) {
  constexpr size_t kPiece = 16384;
  int64_t pieces = static_cast<int64_t>((n + kPiece - 1) / kPiece);
  m.workers->parallelFine(pieces, static_cast<int64_t>(n), [&](int64_t from, int64_t to) {
    fn(static_cast<size_t>(from) * kPiece, std::min(n, static_cast<size_t>(to) * kPiece));
  });
}

// A convolution by the fastest path for its shape, with a relu on its output when `relu`.
core::Result<FaceTensor> convFast(const FaceModel& model, const FaceTensor& input,
                                  FaceAllocator& alloc, const FaceNode& node, bool relu) {
  auto g = geometry(input, node);
  if (!g.ok()) return g.error();
  g->relu = relu;
  // Every path writes every output number.
  auto out = allocateForOverwrite(alloc, g->out, g->oh, g->ow);
  if (!out.ok()) return out;
  if (g->group == 1 && g->k == 1 && g->stride == 1 && g->pad == 0) {
    conv1x1(model, input, *out, *g, node);
  } else if (g->group == 1) {
    convRows(model, input, *out, *g, node);
  } else if (g->inPer == 1 && g->stride == 1) {
    convDepthwise(model, input, *out, *g, node);
  } else {
    model.workers->parallel(g->out, [&](int64_t from, int64_t to) {
      for (int64_t o = from; o < to; o++) {
        convPlainChannel(model, input, *out, *g, node, static_cast<int>(o));
        if (relu) {
          float* p = out->plane(static_cast<int>(o));
          reluRange(p, p, static_cast<size_t>(g->oh) * g->ow);
        }
      }
    });
  }
  return out;
}

core::Result<FaceTensor> runNode(const FaceModel& m, const FaceNode& node,
                                 const std::vector<const FaceTensor*>& in, FaceAllocator& alloc) {
  const size_t wantInputs = node.op == "add" ? 2 : 1;
  if (in.size() != wantInputs) return kFaceBlurringUnavailable;
  const FaceTensor& a = *in[0];
  if (node.op == "conv") return convFast(m, a, alloc, node, false);
  if (node.op == "relu") {
    auto out = allocateForOverwrite(alloc, a.c, a.h, a.w);
    if (!out.ok()) return out;
    elementwise(m, a.size(), [&](size_t f, size_t t) { reluRange(a.d + f, out->d + f, t - f); });
    return out;
  }
  if (node.op == "maxpool2") {
    auto out = allocateForOverwrite(alloc, a.c, a.h / 2, a.w / 2);
    if (!out.ok()) return out;
    FaceTensor& o = *out;
    m.workers->parallelFine(
        static_cast<int64_t>(o.c) * o.h, static_cast<int64_t>(o.size()),
        [&](int64_t from, int64_t to) {
          for (int64_t row = from; row < to; row++) {
            int ch = static_cast<int>(row / o.h), y = static_cast<int>(row % o.h);
            const float* r0 = a.plane(ch) + static_cast<size_t>(2 * y) * a.w;
            maxpoolRow(r0, r0 + a.w, o.plane(ch) + static_cast<size_t>(y) * o.w, o.w);
          }
        });
    return out;
  }
  if (node.op == "upsample2") {
    auto out = allocateForOverwrite(alloc, a.c, int64_t{2} * a.h, int64_t{2} * a.w);
    if (!out.ok()) return out;
    FaceTensor& o = *out;
    m.workers->parallelFine(static_cast<int64_t>(o.c) * o.h, static_cast<int64_t>(o.size()),
                            [&](int64_t from, int64_t to) {
                              for (int64_t row = from; row < to; row++) {
                                int ch = static_cast<int>(row / o.h),
                                    y = static_cast<int>(row % o.h);
                                const float* src = a.plane(ch) + static_cast<size_t>(y / 2) * a.w;
                                float* dst = o.plane(ch) + static_cast<size_t>(y) * o.w;
                                for (int x = 0; x < o.w; x++) dst[x] = src[x / 2];
                              }
                            });
    return out;
  }
  if (node.op == "add") {
    const FaceTensor& b = *in[1];
    if (a.c != b.c || a.h != b.h || a.w != b.w) return kFaceBlurringUnavailable;
    auto out = allocateForOverwrite(alloc, a.c, a.h, a.w);
    if (!out.ok()) return out;
    elementwise(m, a.size(),
                [&](size_t f, size_t t) { addRange(a.d + f, b.d + f, out->d + f, t - f); });
    return out;
  }
  return kFaceBlurringUnavailable;
}

}  // namespace

core::Result<FaceTensor> convAllocPlain(const FaceModel& model, const FaceTensor& input,
                                        FaceAllocator& alloc, const FaceNode& node) {
  auto g = geometry(input, node);
  if (!g.ok()) return g.error();
  auto out = allocate(alloc, g->out, g->oh, g->ow);
  if (!out.ok()) return out;
  model.workers->parallel(g->out, [&](int64_t from, int64_t to) {
    for (int64_t o = from; o < to; o++)
      convPlainChannel(model, input, *out, *g, node, static_cast<int>(o));
  });
  return out;
}

core::Result<FaceTensor> convAlloc(const FaceModel& model, const FaceTensor& input,
                                   FaceAllocator& alloc, const FaceNode& node) {
  return convFast(model, input, alloc, node, false);
}

core::Result<std::map<std::string, FaceTensor>> runAlloc(const FaceModel& model,
                                                         const FaceTensor& input,
                                                         FaceAllocator& alloc) {
  std::map<std::string, FaceTensor> table{{model.input, input}};
  auto fail = [&]() -> core::Error {
    for (auto& [name, t] : table)
      if (name != model.input) alloc.recycle(t);
    return kFaceBlurringUnavailable;
  };
  std::vector<const FaceTensor*> ins;
  for (size_t i = 0; i < model.nodes.size(); i++) {
    const FaceNode& node = model.nodes[i];
    ins.clear();
    for (const auto& name : node.in) {
      auto it = table.find(name);
      if (it == table.end()) return fail();
      ins.push_back(&it->second);
    }
    // A convolution whose output only feeds the relu after it computes the relu itself: the same
    // numbers, one pass and one tensor fewer.
    const FaceNode* next = i + 1 < model.nodes.size() ? &model.nodes[i + 1] : nullptr;
    const bool fuse = node.op == "conv" && next && next->op == "relu" && next->in.size() == 1 &&
                      next->in[0] == node.out && node.out != model.input &&
                      next->out != model.input && model.lastUse.count(node.out) &&
                      model.lastUse.at(node.out) == i + 1;
    auto out =
        fuse ? convFast(model, *ins[0], alloc, node, true) : runNode(model, node, ins, alloc);
    if (!out.ok()) return fail();
    const std::string& outName = fuse ? next->out : node.out;
    auto [slot, fresh] = table.try_emplace(outName, *out);
    if (!fresh) {
      // A name written twice: the older tensor has no reader left.
      if (outName == model.input) {
        alloc.recycle(*out);
        return fail();
      }
      alloc.recycle(slot->second);
      slot->second = *out;
    }
    for (const auto& name : node.in) {
      if (name == model.input || name == outName) continue;
      auto lu = model.lastUse.find(name);
      if (lu == model.lastUse.end() || lu->second != i) continue;
      auto it = table.find(name);
      if (it == table.end()) continue;  // read twice by this node: already recycled
      alloc.recycle(it->second);
      table.erase(it);
    }
    if (fuse) i++;
  }
  return table;
}

}  // namespace zederez::vision
