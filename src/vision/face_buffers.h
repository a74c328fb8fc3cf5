// Reusable tensor memory for face detections.
//
// A `FaceBuffers` set hands out zero-filled tensors, taking the smallest free list that fits
// before it allocates a new one. A set that runs the same sequence of requests again (the same
// detection size) first offers each request the list it had last time, so the second and later
// runs allocate nothing: smallest-fit alone can leave a later request without a list when every
// list is free at the start. A detection takes a whole set from the process-wide pool (or a
// new one when the pool is empty) and gives it back with `releaseFaceBuffers`, so repeated
// detections of one size allocate nothing after the first. The pool keeps at most 2 idle sets of
// at most 128 MiB each. A set is used by one detection at a time.
//
//   std::unique_ptr<vision::FaceBuffers> set = vision::takeFaceBuffers();
//   auto t = ZTRY(set->tensor(3, 544, 960));
//   ...
//   vision::releaseFaceBuffers(std::move(set));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vision/face_model.h"

namespace zederez::vision {

class FaceBuffers final : public FaceAllocator {
 public:
  // Zero-filled (c, h, w): the list this request had in the run before the last reset when it is
  // free and the request's size is the same, else the smallest free list of at least c*h*w
  // numbers (the first one on ties), else a new list. An error when the memory cannot be had.
  core::Result<FaceTensor> tensor(int c, int h, int w) override;
  // The same without zeroing a reused list.
  core::Result<FaceTensor> tensorForOverwrite(int c, int h, int w) override;
  // Makes the tensor's list free again. Tensors of other sets are ignored.
  void recycle(const FaceTensor& t) override;
  // Makes every list free and starts a new run.
  void reset();

  // Every list's capacity, in bytes (4 a number).
  uint64_t capacityBytes() const;
  size_t lists() const { return items_.size(); }
  size_t freeLists() const { return available_.size(); }

 private:
  core::Result<FaceTensor> take(int c, int h, int w, bool zero);

  struct List {
    std::unique_ptr<float[]> data;
    size_t capacity = 0;
  };
  std::vector<List> items_;        // every list this set allocated
  std::vector<size_t> available_;  // indexes into items_ of the free lists, in freeing order
  // (numbers, list) of every request of this run and of the run before.
  std::vector<std::pair<size_t, size_t>> run_, lastRun_;
};

// The sets an idle pool may hold, and the largest set it keeps.
inline constexpr size_t kFaceBufferPoolSets = 2;
inline constexpr uint64_t kFaceBufferSetBytes = 134'217'728;

// A set from the process-wide pool without waiting, or a new one when the pool is empty.
std::unique_ptr<FaceBuffers> takeFaceBuffers();
// Frees every list of `set`, then offers it to the pool: kept when its capacity is at most
// 128 MiB and the pool holds fewer than 2 sets, otherwise dropped.
void releaseFaceBuffers(std::unique_ptr<FaceBuffers> set);
// Idle sets in the pool now.
size_t faceBufferPoolSize();
// Number lists allocated by every set of this process so far (a measure for tests and benchmarks).
uint64_t faceBufferAllocations();

}  // namespace zederez::vision
