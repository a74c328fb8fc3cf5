#include "vision/face_pool.h"

#include <sched.h>

#include <algorithm>

namespace zederez::vision {

struct FaceWorkers::Batch {
  const std::function<void(int64_t, int64_t)>* work = nullptr;
  int64_t n = 0, chunk = 0;
  int parts = 0;
  int maxHelpers = 0;           // workers allowed at once (the caller is the other thread)
  std::atomic<int> next{0};     // the next part to claim
  std::atomic<int> done{0};     // parts finished
  std::atomic<int> helpers{0};  // workers inside runParts
};

namespace {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Watches `ready` for up to `limit`; true once it holds.
template <class F>
// After the first few microseconds the processor is offered to other threads between looks: on
// a busy machine the thread being waited for may be the one needing it.
bool spinUntil(F&& ready, std::chrono::microseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + limit, yieldFrom = start + limit / 10;
  for (;;) {
    for (int i = 0; i < 64; i++) {
      if (ready()) return true;
      cpuRelax();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return ready();
    if (now >= yieldFrom) ::sched_yield();
  }
}

}  // namespace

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

void FaceWorkers::setThreads(int n) { threads_ = std::clamp(n, 1, maxThreads()); }

int FaceWorkers::threads() const { return threads_; }

void FaceWorkers::runParts(Batch& b) {
  for (;;) {
    const int part = b.next.fetch_add(1, std::memory_order_relaxed);
    if (part >= b.parts) return;
    const int64_t from = part * b.chunk;
    (*b.work)(from, std::min(from + b.chunk, b.n));
    if (b.done.fetch_add(1, std::memory_order_release) + 1 == b.parts) b.done.notify_all();
  }
}

FaceWorkers::Batch* FaceWorkers::retiring() {
  static Batch mark;
  return &mark;
}

bool FaceWorkers::helpOnce() {
  bool worked = false;
  for (Slot& slot : slots_) {
    Batch* seen = slot.batch.load(std::memory_order_relaxed);
    if (!seen || seen == retiring()) continue;
    slot.users.fetch_add(1);
    if (Batch* b = slot.batch.load();
        b && b != retiring() && b->next.load(std::memory_order_relaxed) < b->parts) {
      if (b->helpers.fetch_add(1) < b->maxHelpers) {
        runParts(*b);
        worked = true;
      }
      b->helpers.fetch_sub(1);
    }
    // The batch's caller may return as soon as it sees no user left; b is not touched after this.
    if (slot.users.fetch_sub(1) == 1) slot.users.notify_all();
  }
  return worked;
}

void FaceWorkers::loop() {
  for (;;) {
    // Read before looking for work, so a batch offered meanwhile is noticed below.
    const uint64_t seen = posted_.load();
    if (stop_.load()) return;
    if (helpOnce()) continue;
    const bool more = spinUntil([&] { return posted_.load() != seen || stop_.load(); }, kIdleSpin);
    if (more) continue;
    std::unique_lock<std::mutex> lock(mu_);
    sleeping_++;
    wake_.wait(lock, [&] { return stop_.load() || posted_.load() != seen; });
    sleeping_--;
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
  const int64_t workers = std::min<int64_t>({n, maxThreads, stop_.load() ? 1 : threads_.load()});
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
  b.maxHelpers = static_cast<int>(std::min<int64_t>(workers, b.parts) - 1);
  Slot* slot = nullptr;
  for (Slot& s : slots_) {
    Batch* none = nullptr;
    if (s.batch.compare_exchange_strong(none, &b)) {
      slot = &s;
      break;
    }
  }
  if (!slot) {
    // Every slot is taken by other callers: this one runs its batch alone.
    runParts(b);
    return;
  }
  posted_.fetch_add(1);
  // Workers watching posted_ come by themselves; only sleeping ones need a wake-up. Taking the
  // lock orders the wake-up after any worker that is about to sleep has started waiting.
  if (const int asleep = sleeping_.load(); asleep > 0) {
    { std::lock_guard<std::mutex> lock(mu_); }
    for (int i = 0; i < std::min(asleep, b.maxHelpers); i++) wake_.notify_one();
  }
  // The caller takes parts too, so a batch finishes even when every worker is busy elsewhere.
  runParts(b);
  auto allDone = [&b] { return b.done.load(std::memory_order_acquire) == b.parts; };
  if (!spinUntil(allDone, kIdleSpin)) {
    for (int d = b.done.load(std::memory_order_acquire); d != b.parts;
         d = b.done.load(std::memory_order_acquire)) {
      b.done.wait(d, std::memory_order_acquire);
    }
  }
  slot->batch.store(retiring());
  auto unused = [slot] { return slot->users.load() == 0; };
  if (!spinUntil(unused, kIdleSpin)) {
    for (int u = slot->users.load(); u != 0; u = slot->users.load()) slot->users.wait(u);
  }
  slot->batch.store(nullptr);
}

}  // namespace zederez::vision
