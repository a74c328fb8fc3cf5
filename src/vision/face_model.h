// The embedded face-detection network and its tensor interpreter.
//
// The network comes as two assets built into the program: a graph description (JSON) and a block
// of little-endian float32 weights. The interpreter knows five operations ("conv", "relu",
// "maxpool2", "upsample2", "add") and recycles every intermediate tensor as soon as its last
// reader has run, so a run needs little memory beyond the head outputs.
//
//   auto& model = vision::embeddedFaceModel();        // loaded once per process
//   if (!model.ok()) return model.error();             // kFaceBlurringUnavailable
//   auto heads = ZTRY(vision::runAlloc(**model, input, buffers));
//
// Every failure here is `kFaceBlurringUnavailable` (declared in vision/face_blurring.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "vision/face_pool.h"

namespace zederez::vision {

// A tensor of c x h x w numbers in channel, row, column order. `d` points at memory owned by the
// allocator that made the tensor (see `FaceAllocator`); copying a tensor copies the reference.
struct FaceTensor {
  int c = 0, h = 0, w = 0;
  float* d = nullptr;
  size_t slot = 0;  // the allocator's own bookkeeping

  size_t size() const { return static_cast<size_t>(c) * h * w; }
  float* plane(int ch) { return d + static_cast<size_t>(ch) * h * w; }
  const float* plane(int ch) const { return d + static_cast<size_t>(ch) * h * w; }
  float at(int ch, int y, int x) const { return plane(ch)[static_cast<size_t>(y) * w + x]; }
};

// Where a run gets its tensors from and gives them back.
class FaceAllocator {
 public:
  virtual ~FaceAllocator() = default;
  // A zero-filled tensor of (c, h, w); an error when the memory cannot be had.
  virtual core::Result<FaceTensor> tensor(int c, int h, int w) = 0;
  // The same without the zero fill, for operations that write every number themselves.
  virtual core::Result<FaceTensor> tensorForOverwrite(int c, int h, int w) {
    return tensor(c, h, w);
  }
  // Takes back a tensor no longer needed; its memory may be handed out again.
  virtual void recycle(const FaceTensor& t) = 0;
};

struct FaceNode {
  std::string op;  // "conv", "relu", "maxpool2", "upsample2", "add"
  std::vector<std::string> in;
  std::string out;
  // Convolutions only.
  std::array<int64_t, 2> w{0, 0};  // offset, count in the weight block (numbers)
  std::array<int64_t, 2> b{0, 0};
  std::array<int, 4> shape{0, 0, 0, 0};  // out channels, in channels per group, kernel h, kernel w
  int stride = 0, pad = 0, group = 0;
};

struct FaceModel {
  std::string input;
  std::vector<int> strides;
  std::map<std::string, std::vector<std::string>> heads;  // "cls", "obj", "bbox", "kps"
  std::vector<FaceNode> nodes;
  std::vector<float> weights;
  // Index of the last node reading each tensor; head outputs get nodes.size().
  std::unordered_map<std::string, size_t> lastUse;
  std::shared_ptr<FaceWorkers> workers;  // never null after loading
};

// Parses and validates a graph and its weight block (copied). Every failure, of any kind, is
// kFaceBlurringUnavailable. `threads` sizes the model's worker pool (0: availableThreads()).
core::Result<std::shared_ptr<const FaceModel>> loadFaceModel(std::string_view graphJson,
                                                             std::string_view weights,
                                                             int threads = 0);

// The model built from the assets embedded in the program, loaded on first use; every later
// caller gets the same model or the same error.
const core::Result<std::shared_ptr<const FaceModel>>& embeddedFaceModel();

// The embedded assets themselves.
std::string_view embeddedFaceGraph();
std::string_view embeddedFaceWeights();

// Runs the network on `input` (which stays owned by the caller and is never recycled). Returns the
// table of tensors left at the end: the input and the head outputs. Failures (a missing tensor,
// mismatched shapes, an unknown operation, no memory) are kFaceBlurringUnavailable; tensors made
// before a failure are recycled.
core::Result<std::map<std::string, FaceTensor>> runAlloc(const FaceModel& model,
                                                         const FaceTensor& input,
                                                         FaceAllocator& alloc);

// One convolution node on `input` with zero padding, using the fast path for its shape.
core::Result<FaceTensor> convAlloc(const FaceModel& model, const FaceTensor& input,
                                   FaceAllocator& alloc, const FaceNode& node);

// The same convolution by the plain algorithm only (one loop nest for every shape); the fast
// paths are checked against it.
core::Result<FaceTensor> convAllocPlain(const FaceModel& model, const FaceTensor& input,
                                        FaceAllocator& alloc, const FaceNode& node);

}  // namespace zederez::vision
