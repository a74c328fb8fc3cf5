#include "vision/face_pool.h"

#include <sched.h>

#include <algorithm>

namespace zederez::vision {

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

}  // namespace zederez::vision
