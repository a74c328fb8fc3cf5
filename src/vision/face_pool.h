// A fixed pool of worker threads that splits one operation of the face network across cores.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zederez::vision {

// A fixed-size pool of worker threads for splitting one operation across cores. Joined on
// destruction; the caller of `parallel` always does part of the work itself.
class FaceWorkers {
 public:
  // `threads` is the number of processor threads the program may use (the caller counts as one).
  explicit FaceWorkers(int threads);
  ~FaceWorkers();
  FaceWorkers(const FaceWorkers&) = delete;
  FaceWorkers& operator=(const FaceWorkers&) = delete;

  // Runs work(from, to) over 0 .. n-1 split into at most min(n, threads) contiguous parts; returns
  // when every part has run. Parts run at the same time on different threads. Any thread may call
  // this, also several at once.
  void parallel(int64_t n, const std::function<void(int64_t, int64_t)>& work);
  // The same in a few parts per thread, claimed as threads come free, so one slow thread (a
  // busy machine) holds up only a small part; `cost` (about one multiply-add a unit) limits the
  // threads so each gets enough work to be worth waking. For the interpreter's own loops.
  void parallelFine(int64_t n, int64_t cost, const std::function<void(int64_t, int64_t)>& work);

  // Threads used from now on: at most the pool's size plus the caller, at least 1 (benchmarks
  // compare fixed thread counts).
  void setThreads(int n);
  int threads() const;
  int maxThreads() const { return static_cast<int>(pool_.size()) + 1; }

 private:
  struct Batch;
  static constexpr int kFinePartsPerThread = 8;
  static constexpr int64_t kCostPerThread = 200'000;
  void run(int64_t n, int64_t maxThreads, int partsPerThread,
           const std::function<void(int64_t, int64_t)>& work);
  void loop();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Batch*> queue_;  // guarded by mu_: batches with parts left to claim
  bool stop_ = false;          // guarded by mu_
  int threads_ = 1;            // guarded by mu_
  std::vector<std::thread> pool_;
};

// The number of processor threads this process may run on (its CPU affinity), at least 1.
int availableThreads();

}  // namespace zederez::vision
