/*
 * Computes the arithmetic of convolutions, additions, relu and pooling over plain float arrays.
 * Most kernels have a single body, which a macro wraps into a baseline and an AVX2 build where the
 * platform allows it; the block matrix product instead has a separate version written with
 * intrinsics. The public functions choose between the two through a processor test whose answer is
 * kept. The kernels allocate nothing and do not check sizes, so callers must pass valid ranges.
 */
#include "vision/face_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>

namespace zederez::vision::kernels {

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
#define ZEDEREZ_FACE_AVX2 1
// Forced inlining is what makes the two builds differ: the body is compiled inside each wrapper,
// under that wrapper's target. An ordinary call could run one shared baseline copy.
#define ZEDEREZ_INLINE inline __attribute__((always_inline))
bool haveAvx2() {
  // Both features are required because the AVX2 paths also use fused multiply-adds. The static
  // keeps the answer after the first call.
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
// Defines name(...) that runs name##Body(...) compiled for AVX2 + FMA when the processor has it.
#define ZEDEREZ_FACE_KERNEL(name, params, args)                                   \
  namespace {                                                                     \
  __attribute__((target("avx2,fma"))) void name##Avx2 params { name##Body args; } \
  void name##Base params { name##Body args; }                                     \
  }                                                                               \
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

constexpr int kLanes = 16;  // pixels per block

// The comparison is false for NaN and for -0, so both become +0.
ZEDEREZ_INLINE float reluOf(float v) { return v > 0 ? v : 0.0f; }

// out[r][p] = bias[r] + sum_i w[r * ldw + i] * x[i * ldx + p] for r < rows (<= kRows) and
// p in [p0, p1); then relu when asked.
void gemmBlockBase(const float* w, size_t ldw, const float* x, size_t ldx, int inN,
                   const float* bias, float* out, size_t ldo, int rows, size_t p0, size_t p1,
                   bool relu) {
  // p marks how far the block loop got, and the scalar loop finishes from there. With four rows
  // and pixels 0 to 35, blocks cover 0 to 31 and the tail does 32 to 34. With fewer rows p stays
  // at p0 and the scalar loop does everything.
  size_t p = p0;
  if (rows == kRows) {
    for (; p + kLanes <= p1; p += kLanes) {
      float acc[kRows][kLanes];
      for (int r = 0; r < kRows; r++)
        for (int j = 0; j < kLanes; j++) acc[r][j] = bias[r];
      const float* xi = x + p;
      // Stepping by ldx moves to the same pixels in the next input channel, so the sums grow in
      // channel order, starting from the bias.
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
  // Must stay the second operand of the maximum: the instruction returns that operand when either
  // one is NaN or both are zeros. Swapped, it would let NaN through.
  const __m256 zero = _mm256_setzero_ps();
// The relu as max(v, 0), which gives 0 for NaN and -0 like the plain comparison.
#define ZEDEREZ_FIN(v) (relu ? _mm256_max_ps((v), zero) : (v))
  size_t p = p0;
  if (rows == kRows) {
    const float *w0 = w, *w1 = w + ldw, *w2 = w + 2 * ldw, *w3 = w + 3 * ldw;
    // Eight accumulators, two input vectors and one broadcast weight are live at once, which fits
    // the 16 vector registers. Loads and stores are unaligned, so p0 may be any position.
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
      // Each row restarts at the same p, which therefore moves only after all rows are done.
      for (size_t q = p; q + 8 <= p1; q += 8) {
        __m256 a = _mm256_set1_ps(bias[r]);
        const float* xi = x + q;
        for (int i = 0; i < inN; i++, xi += ldx)
          a = _mm256_fmadd_ps(_mm256_broadcast_ss(wr + i), _mm256_loadu_ps(xi), a);
        _mm256_storeu_ps(out + r * ldo + q, ZEDEREZ_FIN(a));
      }
    }
    // Skips the pixels handled in steps of 8: for a range of 29 it advances by 24 and leaves 5 to
    // the scalar loop. The subtraction is unsigned, so p0 must not exceed p1.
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

}  // namespace

void gemmBlock(const float* w, size_t ldw, const float* x, size_t ldx, int inN, const float* bias,
               float* out, size_t ldo, int rows, size_t p0, size_t p1, bool relu) {
#ifdef ZEDEREZ_FACE_AVX2
  // Needs its own dispatch because the two versions have different code, which the wrapper macro
  // cannot express.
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
    // The weights lie row by row, so w[0], w[3] and w[6] are the left column. Skipping them equals
    // multiplying by zero padding. With all weights and inputs 1 and no bias, this column gives 6
    // where an inner one gives 9.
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
  // Runs zero times for n = 2, when the two edge columns are the whole row.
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
    // Leaves out w2, w5 and w8. Reading x - 1 here, and index 1 in column 0, is why a width of 1
    // is not allowed.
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
  // Each number depends only on the one at its own index, so dst may be the same array as src.
  for (size_t j = 0; j < n; j++) dst[j] = reluOf(src[j]);
}
ZEDEREZ_FACE_KERNEL(reluRange, (const float* src, float* dst, size_t n), (src, dst, n))

ZEDEREZ_INLINE void addRangeBody(const float* a, const float* b, float* dst, size_t n) {
  // Likewise dst may be a or b itself, which allows a sum in place.
  for (size_t j = 0; j < n; j++) dst[j] = a[j] + b[j];
}
ZEDEREZ_FACE_KERNEL(addRange, (const float* a, const float* b, float* dst, size_t n),
                    (a, b, dst, n))

ZEDEREZ_INLINE void maxpoolRowBody(const float* a, const float* b, float* dst, int ow) {
  // Steps by two, so both rows must hold at least 2 * ow numbers. Pairs 1, 5 above 3, 2 give 5.
  // std::max returns its first argument when a comparison involves NaN, so the argument order
  // decides whether a NaN survives.
  for (int x = 0; x < ow; x++) {
    float m0 = std::max(a[2 * x], a[2 * x + 1]);
    float m1 = std::max(b[2 * x], b[2 * x + 1]);
    dst[x] = std::max(m0, m1);
  }
}
ZEDEREZ_FACE_KERNEL(maxpoolRow, (const float* a, const float* b, float* dst, int ow),
                    (a, b, dst, ow))

}  // namespace zederez::vision::kernels
