/*
 * Hands out float lists by slot index and pools whole sets between detections. Within a set, take
 * logs each successful request in run_, recycle returns its slot to available_, and reset turns
 * run_ into lastRun_ so the next run can repeat the same choices. A set has no lock of its own.
 */
#include "vision/face_buffers.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "vision/face_blurring.h"

namespace zederez::vision {

namespace {

std::atomic<uint64_t> allocations{0};

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<FaceBuffers>> sets;  // guarded by mu; at most kFaceBufferPoolSets
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: detections may still finish during exit
  return *p;
}

}  // namespace

core::Result<FaceTensor> FaceBuffers::tensor(int c, int h, int w) { return take(c, h, w, true); }

core::Result<FaceTensor> FaceBuffers::tensorForOverwrite(int c, int h, int w) {
  return take(c, h, w, false);
}

core::Result<FaceTensor> FaceBuffers::take(int c, int h, int w, bool zero) {
  if (c <= 0 || h <= 0 || w <= 0) return kFaceBlurringUnavailable;
  const size_t n = static_cast<size_t>(c) * h * w;
  size_t best = available_.size();
  const size_t step = run_.size();
  // Repeating last run's slot matters for sizes 100 (recycled), 40, 60, then 100 after recycling
  // the 40. The first run uses slots 0, 0, 1, 0; smallest-fit on a rerun would give the 40 slot 1
  // and the 60 slot 0, leaving nothing for the last 100.
  if (step < lastRun_.size() && lastRun_[step].first == n) {
    auto it = std::find(available_.begin(), available_.end(), lastRun_[step].second);
    if (it != available_.end()) best = static_cast<size_t>(it - available_.begin());
  }
  if (best == available_.size()) {
    for (size_t k = 0; k < available_.size(); k++) {
      size_t cap = items_[available_[k]].capacity;
      // best equal to available_.size() means none found yet; the strict comparison keeps the
      // earliest list on ties.
      if (cap >= n && (best == available_.size() || cap < items_[available_[best]].capacity))
        best = k;
    }
  }
  size_t slot;
  if (best < available_.size()) {
    slot = available_[best];
    available_.erase(available_.begin() + static_cast<std::ptrdiff_t>(best));
    // Clears only the n numbers requested; a larger list keeps old values beyond them.
    if (zero) std::memset(items_[slot].data.get(), 0, n * sizeof(float));
  } else {
    // The trailing parentheses zero the new list, so zero needs no check here.
    std::unique_ptr<float[]> data(new (std::nothrow) float[n]());
    if (!data) return kFaceBlurringUnavailable;
    allocations.fetch_add(1, std::memory_order_relaxed);
    slot = items_.size();
    items_.push_back({std::move(data), n});
  }
  run_.emplace_back(n, slot);
  FaceTensor t;
  t.c = c;
  t.h = h;
  t.w = w;
  t.d = items_[slot].data.get();
  t.slot = slot;
  return t;
}

void FaceBuffers::recycle(const FaceTensor& t) {
  // Slot and pointer must both match, since another set can use the same slot number.
  if (t.slot >= items_.size() || items_[t.slot].data.get() != t.d) return;
  // A slot listed twice would give two live tensors the same memory.
  if (std::find(available_.begin(), available_.end(), t.slot) != available_.end()) return;
  available_.push_back(t.slot);
}

void FaceBuffers::reset() {
  lastRun_.swap(run_);
  run_.clear();
  available_.clear();
  // Tensors handed out before this point must no longer be used, as their lists can be given out
  // again.
  for (size_t i = 0; i < items_.size(); i++) available_.push_back(i);
}

uint64_t FaceBuffers::capacityBytes() const {
  uint64_t total = 0;
  for (const auto& l : items_) total += static_cast<uint64_t>(l.capacity) * 4;
  return total;
}

std::unique_ptr<FaceBuffers> takeFaceBuffers() {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.sets.empty()) {
      auto set = std::move(p.sets.back());
      p.sets.pop_back();
      return set;
    }
  }
  return std::make_unique<FaceBuffers>();
}

void releaseFaceBuffers(std::unique_ptr<FaceBuffers> set) {
  if (!set) return;
  set->reset();
  // Returning here frees the oversized set before the pool lock is taken.
  if (set->capacityBytes() > kFaceBufferSetBytes) return;
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.sets.size() < kFaceBufferPoolSets) p.sets.push_back(std::move(set));
  // Otherwise the set is freed on return.
}

size_t faceBufferPoolSize() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.sets.size();
}

uint64_t faceBufferAllocations() { return allocations.load(std::memory_order_relaxed); }

}  // namespace zederez::vision
