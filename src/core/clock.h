// Time. Every "now", timer and wait in the program goes through a `Clock`, so tests can swap in a
// `FakeClock` and run a 30-second rule in milliseconds without sleeping.
//
//   core::FakeClock clock;
//   auto ctx = core::Context::background(clock);
//   std::thread t([&] { core::pause(ctx, 30s); });
//   clock.awaitTimers(1);      // the pause is registered
//   clock.advance(30s);        // ... and returns now
//   t.join();
//
// Two time lines: `now()` is the wall clock (timestamps, the workspace clock offset); `steadyNow()`
// is monotonic and is what deadlines, timers and waits are measured on. A fake clock moves both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "core/thread_annotations.h"

namespace zederez::core {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock;

// A pending callback of a clock. Destroying or cancelling it guarantees that the callback is not
// running (unless cancelled from inside the callback itself) and never will.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }
  void cancel();

  struct Entry;  // owned by the clock's implementation

 private:
  friend class TimerQueue;
  explicit Timer(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
  std::shared_ptr<Entry> entry_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual Instant steadyNow() const = 0;
  // Calls `fn` once, at or after `at`, on the clock's timer thread (a fake clock: inside
  // `advance`). `fn` must be short and must not block.
  virtual Timer startTimer(Instant at, std::function<void()> fn) = 0;
};

// The machine's clock. Process-wide; its timer thread is joined at exit.
Clock& systemClock();

// Ordered timers shared by the real and the fake clock.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  Timer add(Instant at, std::function<void()> fn);
  // Runs, one at a time and in order, every timer due at or before `now`; returns how many ran.
  // `setNow` is called with each timer's instant before it runs (a fake clock moves to it).
  size_t runDue(Instant now, const std::function<void(Instant)>& setNow = nullptr);
  std::optional<Instant> next() const;
  size_t size() const;
  // The same, for a caller that holds mutex().
  std::optional<Instant> nextLocked() const ZEDEREZ_REQUIRES(mu_);
  size_t sizeLocked() const ZEDEREZ_REQUIRES(mu_) { return pending_.size(); }
  // Wakes whoever waits on `changed` after add/cancel.
  std::condition_variable_any& changed() { return changed_; }
  Mutex& mutex() ZEDEREZ_RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  friend class Timer;
  void cancel(const std::shared_ptr<Timer::Entry>& e);

  mutable Mutex mu_;
  std::condition_variable_any changed_;
  std::condition_variable_any finished_;  // a callback finished running
  std::multimap<Instant, std::shared_ptr<Timer::Entry>> pending_ ZEDEREZ_GUARDED_BY(mu_);
};

// A manually driven clock for tests. Starts at 2026-01-01T00:00:00Z unless told otherwise.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1767225600)));
  WallTime now() const override;
  Instant steadyNow() const override;
  Timer startTimer(Instant at, std::function<void()> fn) override;

  // Moves time forward by `d`, firing due timers in order (time stands at each timer's instant
  // while it runs). Timers added by callbacks that fall within the step fire too.
  void advance(Duration d);
  // Sets the wall clock only (the steady line is untouched), as when the user changes the time.
  void setWall(WallTime t);
  size_t pendingTimers() const;
  // Blocks in real time until at least `n` timers are pending; false after `limit`.
  bool awaitTimers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  mutable Mutex mu_;
  Duration elapsed_ ZEDEREZ_GUARDED_BY(mu_){0};
  WallTime wallBase_ ZEDEREZ_GUARDED_BY(mu_);
  Instant steadyBase_;
  std::shared_ptr<TimerQueue> timers_;
};

}  // namespace zederez::core
