/*
 * Runs the face network node by node on the CPU. runAlloc keeps a table of tensors by name, looks
 * up a node's inputs there, computes the result through convFast or runNode, stores it and
 * recycles what has no reader left. Convolutions first pass through geometry, which validates the
 * node and sizes the output, and then take one of four loops chosen by kernel, stride, padding and
 * groups. The loops share the model's read-only weights and worker pool, and work items write
 * separate parts of the output, so they need no locks.
 */
#include "vision/face_model.h"

#include <algorithm>
#include <cstring>

#include "vision/face_blurring.h"
#include "vision/face_kernels.h"

namespace zederez::vision {

// ---- operations ----

namespace {

// Tensors larger than this (numbers) are refused; the network input is bounded far below it.
constexpr int64_t kMaxTensorNumbers = int64_t{1} << 28;

core::Result<FaceTensor> allocate(FaceAllocator& alloc, int64_t c, int64_t h, int64_t w) {
  // The c * h test comes first so that c * h * w cannot overflow: it is reached only with c * h at
  // most 2^28. Passing both tests also means each factor fits an int, so the casts below lose
  // nothing.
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

// Sizes that a convolution loop needs, worked out once by geometry. The single k serves as both
// kernel height and width, and inPer counts the input channels that one output channel reads.
struct ConvGeometry {
  int out = 0, inPer = 0, k = 0, stride = 0, pad = 0, group = 0;
  int oh = 0, ow = 0;
  bool relu = false;  // a relu on the output, fused into the convolution
};

// Output size is (input + 2 * pad - k) / stride + 1, rounded down. An input height of 640 with k
// 3, pad 1 and stride 2 gives 639 / 2 + 1 = 320 rows. The divisions rely on the stride check that
// precedes them.
core::Result<ConvGeometry> geometry(const FaceTensor& in, const FaceNode& node) {
  ConvGeometry g{node.shape[0], node.shape[1], node.shape[2], node.stride, node.pad, node.group};
  if (g.group <= 0 || g.stride <= 0 || g.pad < 0) return kFaceBlurringUnavailable;
  // The groups must cover the input channels exactly, since the loops compute plane indexes from
  // inPer and group without checking them again.
  if (static_cast<int64_t>(g.inPer) * g.group != in.c) return kFaceBlurringUnavailable;
  int64_t hh = static_cast<int64_t>(in.h) + 2 * static_cast<int64_t>(g.pad) - g.k;
  int64_t ww = static_cast<int64_t>(in.w) + 2 * static_cast<int64_t>(g.pad) - g.k;
  // A negative value means the kernel is larger than the padded input. Zero is valid and gives one
  // output position.
  if (hh < 0 || ww < 0) return kFaceBlurringUnavailable;
  g.oh = static_cast<int>(hh / g.stride + 1);
  g.ow = static_cast<int>(ww / g.stride + 1);
  return g;
}

// Output range [lo, hi) whose input index o*stride + off (off = kernel position - pad) lies in
// [0, n).
inline void validRange(int outN, int stride, int off, int n, int& lo, int& hi) {
  // Rounds -off / stride up. With n = 5, stride 2 and off = -1, output 0 would read index -1, so
  // lo is 1; last is 5, so hi is 5 / 2 + 1 = 3, and outputs 1 and 2 read indexes 1 and 3.
  lo = off >= 0 ? 0 : (-off + stride - 1) / stride;
  int64_t last = static_cast<int64_t>(n) - 1 - off;  // largest o*stride allowed
  hi = last < 0 ? 0 : static_cast<int>(std::min<int64_t>(outN, last / stride + 1));
  // Wide padding can push lo past the output: n = 1, pad 5 and k 11 give outN = 1 but lo = 5 at
  // kernel position 0. Clamping makes the range empty and keeps convRows, which zero-fills up to
  // lo, inside its row.
  if (lo > hi) lo = hi;
}

// Builds one output channel by starting from the bias and adding one weight's contribution over
// the whole plane at a time. Padding is never read: validRange leaves out the positions where it
// would be, which equals adding zeros. Any relu is left to the caller.
void convPlainChannel(const FaceModel& m, const FaceTensor& in, FaceTensor& out,
                      const ConvGeometry& g, const FaceNode& node, int o) {
  const float* W = m.weights.data() + node.w[0];
  float* dst = out.plane(o);
  std::fill(dst, dst + static_cast<size_t>(g.oh) * g.ow, m.weights[node.b[0] + o]);
  // Output channels are divided evenly among the groups. With 8 outputs in 2 groups, channel 5
  // belongs to group 5 / 4 = 1 and reads input planes from inPer onwards.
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

using kernels::addRange;
using kernels::axpy;
using kernels::dw3Row;
using kernels::gemmBlock;
using kernels::kRows;
using kernels::maxpoolRow;
using kernels::reluRange;

// Pixel tiles of a GEMM: small enough to keep a block's inputs in the first-level caches.
constexpr size_t kTile = 256;

// With a 1x1 kernel the convolution is a matrix product: weights (out by inPer) times the input
// seen as inPer rows of pixels. This needs stride 1 and no padding, so that output pixel p depends
// on input pixel p alone.
void conv1x1(const FaceModel& m, const FaceTensor& in, FaceTensor& out, const ConvGeometry& g,
             const FaceNode& node) {
  const size_t pixels = static_cast<size_t>(in.h) * in.w;
  const int64_t oBlocks = (g.out + kRows - 1) / kRows;
  const int64_t tiles = static_cast<int64_t>((pixels + kTile - 1) / kTile);
  const float* W = m.weights.data() + node.w[0];
  const float* B = m.weights.data() + node.b[0];
  const int64_t cost = static_cast<int64_t>(pixels) * g.out * g.inPer;
  // An item is one block of kRows output channels over one pixel tile. Blocks vary fastest, so
  // neighbouring items reuse the same input tile while it is still cached. For 600 pixels there
  // are 3 tiles, and the last covers 512 to 600.
  m.workers->parallelFine(oBlocks * tiles, cost, [&](int64_t from, int64_t to) {
    for (int64_t item = from; item < to; item++) {
      int o = static_cast<int>(item % oBlocks) * kRows;
      size_t p0 = static_cast<size_t>(item / oBlocks) * kTile;
      // The last block may hold fewer than kRows channels, hence the min. The full pixel count is
      // passed even for a tile, because rows of both matrices lie that far apart.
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
  // Height of the gathered matrix, one row per weight of an output channel: 16 input channels and
  // a 3x3 kernel give 144.
  const int depth = g.inPer * g.k * g.k;
  const float* W = m.weights.data() + node.w[0];
  const float* B = m.weights.data() + node.b[0];
  const size_t plane = static_cast<size_t>(g.oh) * g.ow;
  const int64_t cost = static_cast<int64_t>(plane) * g.out * depth;
  m.workers->parallelFine(g.oh, cost, [&](int64_t from, int64_t to) {
    // Kept per thread so repeated detections do not allocate.
    thread_local std::vector<float> patch;
    // Numbers left from an earlier row or node may remain after the resize; the gathering loops
    // overwrite the whole matrix before it is used.
    patch.resize(static_cast<size_t>(depth) * g.ow);
    for (int64_t r = from; r < to; r++) {
      float* row = patch.data();
      for (int i = 0; i < g.inPer; i++) {
        const float* src = in.plane(i);
        for (int y = 0; y < g.k; y++) {
          int iy = y + g.stride * static_cast<int>(r) - g.pad;
          // The matrix row advances in the loop header so that it also moves on when the body
          // continues. Its order (channel, kernel row, kernel column) must match the weight
          // layout, because the weights are multiplied without reordering.
          for (int x = 0; x < g.k; x++, row += g.ow) {
            if (iy < 0 || iy >= in.h) {
              std::fill(row, row + g.ow, 0.0f);
              continue;
            }
            const float* srow = src + static_cast<size_t>(iy) * in.w;
            int c0, c1;
            // Columns outside [c0, c1) fall in the padding and need explicit zeros, as the block
            // product reads full rows. For width 5, k 3, pad 1 and stride 1, x = 0 gives c0 = 1
            // and c1 = 5, so only column 0 is zeroed.
            validRange(g.ow, g.stride, x - g.pad, in.w, c0, c1);
            std::fill(row, row + c0, 0.0f);
            const float* s0 = srow + (x - g.pad);
            for (int c = c0; c < c1; c++) row[c] = s0[g.stride * c];
            std::fill(row + c1, row + g.ow, 0.0f);
          }
        }
      }
      for (int o = 0; o < g.out; o += kRows) {
        // Channels of a block are a whole plane apart in the output, while the gathered input rows
        // are only ow apart. Threads handle different r, so their writes never meet.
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
  // Output channels made from each input channel. With 8 outputs and 4 groups it is 2, so output 5
  // reads input plane 2.
  const int perGroup = g.out / g.group;
  // With k 3, pad 1 and stride 1 the output has the same size as the input, which is why dw3Row
  // can be given in.w as the row length.
  const bool three = g.k == 3 && g.pad == 1 && in.w >= 2;
  const int64_t bands = (g.oh + kBand - 1) / kBand;
  const int64_t cost = static_cast<int64_t>(g.out) * g.oh * g.ow * g.k * g.k;
  // Items run through the bands of one channel before the next. An output height of 40 gives 3
  // bands: rows 0 to 16, 16 to 32 and 32 to 40.
  m.workers->parallelFine(g.out * bands, cost, [&](int64_t from, int64_t to) {
    thread_local std::vector<float> zeros;
    // Stands in for the padding rows above and below the image. It grows only when a wider input
    // arrives and is only read, so it stays zero between calls.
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
        // The relu has to wait until all kernel rows are added; clamping a partial sum would
        // change the result.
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
    // One call may span several pieces, and the last is cut at n: 40000 numbers make 3 pieces, the
    // last from 32768 to 40000.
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
  // The order of tests matters: convRows would also accept a plain 1x1 kernel, so the cheaper
  // path, which gathers nothing, is tried first. Grouped convolutions with a larger stride or
  // several inputs per group fall through to the plain loop.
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
        // Applied inside the channel's own work item, once its sums are complete, so no second
        // parallel pass is needed.
        if (relu) {
          float* p = out->plane(static_cast<int>(o));
          reluRange(p, p, static_cast<size_t>(g->oh) * g->ow);
        }
      }
    });
  }
  return out;
}

// Checks the input count before touching in[0] or in[1], then picks the operation by name. An
// unknown name reaches the error at the end.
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
    // Halving rounds down, so an odd last row or column is dropped: 5 becomes 2. A side of 1
    // becomes 0, which the allocation refuses.
    auto out = allocateForOverwrite(alloc, a.c, a.h / 2, a.w / 2);
    if (!out.ok()) return out;
    FaceTensor& o = *out;
    m.workers->parallelFine(
        static_cast<int64_t>(o.c) * o.h, static_cast<int64_t>(o.size()),
        [&](int64_t from, int64_t to) {
          for (int64_t row = from; row < to; row++) {
            int ch = static_cast<int>(row / o.h), y = static_cast<int>(row % o.h);
            // Output row y takes input rows 2y and 2y + 1. Both exist because o.h is a.h / 2
            // rounded down.
            const float* r0 = a.plane(ch) + static_cast<size_t>(2 * y) * a.w;
            maxpoolRow(r0, r0 + a.w, o.plane(ch) + static_cast<size_t>(y) * o.w, o.w);
          }
        });
    return out;
  }
  if (node.op == "upsample2") {
    // Doubling in 64 bits keeps a huge side from overflowing before the size limit is checked.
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
                                // Nearest-neighbour copy: output columns 0 and 1 both take input
                                // column 0, just as y / 2 repeats each input row.
                                for (int x = 0; x < o.w; x++) dst[x] = src[x / 2];
                              }
                            });
    return out;
  }
  if (node.op == "add") {
    const FaceTensor& b = *in[1];
    // Shapes must match exactly, as there is no broadcasting and both inputs are read at the same
    // flat offsets.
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

// Shares geometry with the fast paths, so both accept the same nodes and give the same output
// size; only the arithmetic loop differs.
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
  // The caller's input sits in the same table under its own name, so nodes find it like any other
  // tensor. Each place that recycles must therefore leave that name out.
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
      // These pointers refer to tensors inside the table. They stay valid because std::map does
      // not move its elements and nothing is erased until the node has run.
      ins.push_back(&it->second);
    }
    // A convolution whose output only feeds the relu after it computes the relu itself: the same
    // numbers, one pass and one tensor fewer.
    const FaceNode* next = i + 1 < model.nodes.size() ? &model.nodes[i + 1] : nullptr;
    // The last-use test is what makes skipping the raw convolution output harmless: a later
    // reader, or a head output with its last use at nodes.size(), would fail it. Names equal to
    // the model input are left to the ordinary path, which reports the error.
    const bool fuse = node.op == "conv" && next && next->op == "relu" && next->in.size() == 1 &&
                      next->in[0] == node.out && node.out != model.input &&
                      next->out != model.input && model.lastUse.count(node.out) &&
                      model.lastUse.at(node.out) == i + 1;
    auto out =
        fuse ? convFast(model, *ins[0], alloc, node, true) : runNode(model, node, ins, alloc);
    if (!out.ok()) return fail();
    const std::string& outName = fuse ? next->out : node.out;
    // When the name exists, try_emplace changes nothing and returns the old entry, so the old
    // tensor can still be recycled before it is replaced.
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
      // The input belongs to the caller, and outName now refers to the tensor just produced, so
      // recycling either here would give away memory still in use.
      if (name == model.input || name == outName) continue;
      auto lu = model.lastUse.find(name);
      if (lu == model.lastUse.end() || lu->second != i) continue;
      auto it = table.find(name);
      if (it == table.end()) continue;  // read twice by this node: already recycled
      alloc.recycle(it->second);
      table.erase(it);
    }
    // The relu node has already been computed as part of this step, and its result is stored under
    // its own output name.
    if (fuse) i++;
  }
  return table;
}

}  // namespace zederez::vision
