// The inner loops of the face network's fast paths.
//
// Each keeps the plain order of additions for every output number (bias, then input channel,
// kernel row, kernel column), so only the rounding of fused multiply-adds can differ. The kernels
// are compiled twice, for the x86-64 baseline and for AVX2 with FMA, and picked at run time.
#pragma once

#include <cstddef>

namespace zederez::vision::kernels {

inline constexpr int kRows = 4;  // output channels per block of gemmBlock

// out[r][p] = bias[r] + sum_i w[r * ldw + i] * x[i * ldx + p] for r < rows (<= kRows) and
// p in [p0, p1); then relu when asked.
void gemmBlock(const float* w, size_t ldw, const float* x, size_t ldx, int inN, const float* bias,
               float* out, size_t ldo, int rows, size_t p0, size_t p1, bool relu);

// dst[0..n) += wv * src[0..n)
void axpy(float* dst, const float* src, float wv, int n);

// One output row of a 3x3 depthwise convolution with pad 1 over rows a, b, c (a row of zeros for
// those outside the input) of width n >= 2.
void dw3Row(const float* a, const float* b, const float* c, const float* w, float bias, float* dst,
            int n, bool relu);

// dst[j] = max(src[j], 0) with 0 for NaN, over n numbers.
void reluRange(const float* src, float* dst, size_t n);

// dst[j] = a[j] + b[j], over n numbers.
void addRange(const float* a, const float* b, float* dst, size_t n);

// One output row of a 2x2 max pool over input rows a and b.
void maxpoolRow(const float* a, const float* b, float* dst, int ow);

}  // namespace zederez::vision::kernels
