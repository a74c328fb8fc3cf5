/*
 * Drives superviseZederez on a fake clock and pins down its retry rules: three failed attempts
 * with a fixed wait between them, each failure logged, and the last error returned. A cancelled
 * context turns the outcome into no error. Tests that reach a wait run the supervisor on a second
 * thread and call awaitTimers before they advance the clock or cancel, so the step lands inside
 * the wait. The others end within the call and need no thread.
 */
#include "runtime/supervise.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/diagnostics.h"

using namespace std::chrono_literals;

namespace zederez::runtime {
namespace {

// Records what superviseZederez logs.
struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  // The returned function keeps a pointer to this object, so a Logged must outlive the supervisor
  // call it is given to. Errors are stored as diagnostic codes, not as their texts.
  FailureLogger logger() {
    return [this](std::string_view stage, const core::Error& err) {
      std::lock_guard lock(mu);
      lines.push_back(std::string(stage) + ": " + diagnostics::diagnosticCode(err));
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(Supervise, ThreeFailuresThirtySecondsApartThenTheLastError) {
  core::FakeClock clock;
  auto ctx = core::Context::background(clock);
  Logged logged;
  std::atomic<int> attempts{0};
  // Three errors with three different codes, so the log shows which attempt each line came from;
  // the wrapped one also shows that a code survives wrapping.
  std::vector<core::Error> errors = {core::Error::New("first"), diagnostics::kCameraAddress,
                                     core::wrap(diagnostics::kCorruptProtectedData, "third: %w")};
  core::Error result;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    result = superviseZederez(
        ctx, [&](const core::Context&) { return errors[attempts++]; }, 30s, logged.logger());
    returned = true;
  });

  for (int waitNo = 1; waitNo <= 2; waitNo++) {
    // Without this, the clock could move before the supervisor has set its timer, and the wait
    // would then start from the later time.
    ASSERT_TRUE(clock.awaitTimers(1));
    EXPECT_EQ(attempts.load(), waitNo);
    clock.advance(29s);
    EXPECT_EQ(attempts.load(), waitNo);  // no attempt before the 30 seconds are up
    EXPECT_FALSE(returned.load());
    // 29 s + 1 s reaches the 30 s delay exactly, which releases the next attempt.
    clock.advance(1s);
  }
  t.join();  // the third failure returns without another wait
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_TRUE(result.sameAs(errors[2]));
  EXPECT_EQ(logged.get(), (std::vector<std::string>{"zederez_worker_retry: zederez_internal",
                                                    "zederez_worker_retry: camera_address",
                                                    "zederez_worker_retry: local_storage"}));
}

// An attempt that returns no error while its context is still live is treated as a failure: it is
// retried, logged and finally reported as kWorkerStoppedUnexpectedly.
TEST(Supervise, AttemptReturningNothingWhileLiveIsAFailure) {
  core::FakeClock clock;
  auto ctx = core::Context::background(clock);
  Logged logged;
  std::atomic<int> attempts{0};
  core::Error result;
  std::thread t([&] {
    result = superviseZederez(
        ctx,
        [&](const core::Context&) {
          attempts++;
          return core::Error();
        },
        30s, logged.logger());
  });
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(clock.awaitTimers(1));
    clock.advance(30s);
  }
  t.join();
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_TRUE(core::is(result, kWorkerStoppedUnexpectedly));
  EXPECT_EQ(result.text(), "Zederez worker stopped unexpectedly");
  EXPECT_EQ(logged.get().size(), 3u);
}

TEST(Supervise, CancelDuringTheWaitReturnsNothing) {
  core::FakeClock clock;
  auto [ctx, cancel] = core::withCancel(core::Context::background(clock));
  Logged logged;
  std::atomic<int> attempts{0};
  // Starts as an error, so the ok() check below passes only if the supervisor really returned no
  // error.
  core::Error result = core::Error::New("not set");
  std::thread t([&, c = ctx] {
    result = superviseZederez(
        c,
        [&](const core::Context&) {
          attempts++;
          return core::Error::New("failed");
        },
        30s, logged.logger());
  });
  // Once the timer exists the first attempt is over, so the cancel hits the wait and attempts must
  // stay at 1.
  ASSERT_TRUE(clock.awaitTimers(1));
  cancel();
  t.join();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(attempts.load(), 1);
}

TEST(Supervise, AttemptEndedByCancellationIsNotLogged) {
  core::FakeClock clock;
  auto [ctx, cancel] = core::withCancel(core::Context::background(clock));
  Logged logged;
  core::Error result = superviseZederez(
      ctx,
      [&](const core::Context& c) {
        // Cancelling from inside the attempt makes its error the result of the stop, which must be
        // neither logged nor returned.
        cancel();
        return c.err();  // what a run loop returns when stopped
      },
      30s, logged.logger());
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(logged.get().empty());
}

TEST(Supervise, EndedContextRunsNoAttempt) {
  core::FakeClock clock;
  auto [ctx, cancel] = core::withCancel(core::Context::background(clock));
  // Cancelled before the call, so the supervisor has to check the context ahead of the first
  // attempt.
  cancel();
  bool ran = false;
  core::Error result = superviseZederez(
      ctx,
      [&](const core::Context&) {
        ran = true;
        return core::Error();
      },
      30s, [](std::string_view, const core::Error&) {});
  EXPECT_TRUE(result.ok());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zederez::runtime
