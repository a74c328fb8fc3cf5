// A fixed pool of worker threads that splits one operation of the face network across cores.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zederez::vision {

// A fixed-size pool of worker threads for splitting one operation across cores. Joined on
// destruction; the caller of `parallel` always does part of the work itself.
//
// A network runs dozens of operations a few hundred microseconds long one after another, so a
// worker that ran out of work watches for the next batch for a short while (kIdleSpin) before it
// sleeps, and the caller likewise watches for its batch's last part before sleeping: most
// operations then start and end without a wake-up through the kernel. Batches are offered in
// a few slots and their parts claimed with atomic counters; the mutex is only for sleeping.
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
  // A place where a caller's batch is offered to the workers. A worker counts itself in `users`
  // before it looks at `batch`, so a caller that took its batch back and then saw no users
  // knows that no worker can still reach the batch.
  struct alignas(64) Slot {
    std::atomic<Batch*> batch{nullptr};
    std::atomic<int> users{0};
  };
  static constexpr int kSlots = 8;  // callers at once that get help; more run alone
  static constexpr int kFinePartsPerThread = 8;
  static constexpr int64_t kCostPerThread = 200'000;
  // How long an idle worker, or a caller waiting for its last parts, watches before sleeping:
  // longer than the gap between two operations of a network, far shorter than between frames.
  static constexpr std::chrono::microseconds kIdleSpin{50};
  void run(int64_t n, int64_t maxThreads, int partsPerThread,
           const std::function<void(int64_t, int64_t)>& work);
  void loop();
  bool helpOnce();
  static void runParts(Batch& b);
  // The mark of a slot whose batch was taken back while workers may still look at it.
  static Batch* retiring();

  Slot slots_[kSlots];
  std::atomic<uint64_t> posted_{0};  // batches ever offered, watched by idle workers
  std::atomic<int> sleeping_{0};     // workers waiting on wake_ (changed under mu_)
  std::atomic<bool> stop_{false};
  std::atomic<int> threads_{1};
  std::mutex mu_;  // only for sleeping and waking workers
  std::condition_variable wake_;
  std::vector<std::thread> pool_;
};

// The number of processor threads this process may run on (its CPU affinity), at least 1.
int availableThreads();

}  // namespace zederez::vision
