/*
 * Supplies time and timers, once from the system's clocks and once from a clock moved by hand.
 * Both keep timers in a TimerQueue ordered by due time. The real clock runs callbacks on its own
 * thread, started with the first timer; the fake one runs them inside advance(), on the caller's
 * thread. Callbacks run without the queue's lock, so they can add or cancel timers.
 */
#include "core/clock.h"

#include <thread>

#include "core/thread_annotations.h"

namespace zederez::core {

struct Timer::Entry {
  std::function<void()> fn;
  std::weak_ptr<TimerQueue> queue;
  // Valid only while queued is true; both change under the queue's mutex.
  std::multimap<Instant, std::shared_ptr<Entry>>::iterator it;
  bool queued = false;
  bool running = false;
  std::thread::id runner;
};

Timer::Timer(Timer&& other) noexcept : entry_(std::move(other.entry_)) {}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    // Ends the timer held so far. Without the test above, self-assignment would cancel the timer
    // it should keep.
    cancel();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void Timer::cancel() {
  if (!entry_) return;
  if (auto q = entry_->queue.lock()) q->cancel(entry_);
  entry_.reset();
}

Timer TimerQueue::add(Instant at, std::function<void()> fn) {
  auto e = std::make_shared<Timer::Entry>();
  e->fn = std::move(fn);
  // The queue must be owned by a shared_ptr, or cancel() could not reach it. The weak link lets a
  // Timer outlive its queue.
  e->queue = weak_from_this();
  {
    MutexLock lock(mu_);
    e->it = pending_.emplace(at, e);
    e->queued = true;
  }
  changed_.notify_all();
  return Timer(e);
}

void TimerQueue::cancel(const std::shared_ptr<Timer::Entry>& e) {
  UniqueLock lock(mu_);
  if (e->queued) {
    pending_.erase(e->it);
    e->queued = false;
    e->fn = nullptr;
    lock.unlock();
    changed_.notify_all();
    return;
  }
  // Waits for a callback running on another thread, so the caller must hold no lock that callback
  // needs. From inside the callback it returns at once, as the wait would never end.
  if (e->running && e->runner != std::this_thread::get_id()) {
    finished_.wait(lock, [&] { return !e->running; });
  }
}

size_t TimerQueue::runDue(Instant now, const std::function<void(Instant)>& setNow) {
  size_t ran = 0;
  UniqueLock lock(mu_);
  // The front is read anew each round, so a timer that a callback adds and that is already due
  // runs in the same pass.
  while (!pending_.empty() && pending_.begin()->first <= now) {
    auto [at, e] = *pending_.begin();
    pending_.erase(pending_.begin());
    e->queued = false;
    e->running = true;
    e->runner = std::this_thread::get_id();
    auto fn = std::move(e->fn);
    lock.unlock();
    if (setNow) setNow(at);
    if (fn) fn();
    // Destroys the captures before running is cleared, so a waiting cancel() returns only after
    // they are gone.
    fn = nullptr;
    lock.lock();
    e->running = false;
    ++ran;
    finished_.notify_all();
  }
  return ran;
}

std::optional<Instant> TimerQueue::next() const {
  MutexLock lock(mu_);
  return nextLocked();
}

std::optional<Instant> TimerQueue::nextLocked() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.begin()->first;
}

size_t TimerQueue::size() const {
  MutexLock lock(mu_);
  return pending_.size();
}

namespace {

class SystemClock final : public Clock {
 public:
  SystemClock() : timers_(std::make_shared<TimerQueue>()) {}
  ~SystemClock() override {
    {
      MutexLock lock(timers_->mutex());
      // Set under the mutex so that loop() cannot miss it between its test and its wait.
      stop_ = true;
    }
    timers_->changed().notify_all();
    if (thread_.joinable()) thread_.join();
  }

  WallTime now() const override { return std::chrono::system_clock::now(); }
  Instant steadyNow() const override { return std::chrono::steady_clock::now(); }

  Timer startTimer(Instant at, std::function<void()> fn) override {
    std::call_once(started_, [this] { thread_ = std::thread([this] { loop(); }); });
    return timers_->add(at, std::move(fn));
  }

 private:
  void loop() {
    for (;;) {
      {
        UniqueLock lock(timers_->mutex());
        if (stop_) return;
        auto next = timers_->nextLocked();
        if (!next) {
          timers_->changed().wait(lock);
        } else if (*next > std::chrono::steady_clock::now()) {
          timers_->changed().wait_until(lock, *next);
        }
        if (stop_) return;
      }
      // Called after the lock is released, as runDue() takes it itself. After an early wake
      // nothing is due and the next round computes the wait again.
      timers_->runDue(std::chrono::steady_clock::now());
    }
  }

  std::shared_ptr<TimerQueue> timers_;
  std::once_flag started_;
  std::thread thread_;
  bool stop_ ZEDEREZ_GUARDED_BY(timers_->mutex()) = false;
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock(WallTime start)
    : wallBase_(start),
      steadyBase_(Instant(std::chrono::hours(1000))),
      timers_(std::make_shared<TimerQueue>()) {}

WallTime FakeClock::now() const {
  MutexLock lock(mu_);
  return wallBase_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

Instant FakeClock::steadyNow() const {
  MutexLock lock(mu_);
  return steadyBase_ + elapsed_;
}

Timer FakeClock::startTimer(Instant at, std::function<void()> fn) {
  return timers_->add(at, std::move(fn));
}

void FakeClock::advance(Duration d) {
  Instant target = steadyNow() + d;
  // With timers 2 s and 5 s ahead, advancing by 3 s runs the first with the clock at +2 s, ends at
  // +3 s and leaves the second pending. A timer already overdue does not move the clock back.
  timers_->runDue(target, [this](Instant at) {
    MutexLock lock(mu_);
    if (at > steadyBase_ + elapsed_) elapsed_ = at - steadyBase_;
  });
  MutexLock lock(mu_);
  elapsed_ = target - steadyBase_;
}

void FakeClock::setWall(WallTime t) {
  MutexLock lock(mu_);
  // With 10 s elapsed the base becomes t minus 10 s, so now() gives t; steady time and pending
  // timers are unaffected.
  wallBase_ = t - std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

size_t FakeClock::pendingTimers() const { return timers_->size(); }

bool FakeClock::awaitTimers(size_t n, std::chrono::milliseconds limit) {
  UniqueLock lock(timers_->mutex());
  // The limit is measured in real time, since the fake clock may stand still during the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (timers_->sizeLocked() < n) {
    if (timers_->changed().wait_until(lock, until) == std::cv_status::timeout) {
      return timers_->sizeLocked() >= n;
    }
  }
  return true;
}

}  // namespace zederez::core
