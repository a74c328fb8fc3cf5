/*
 * Checks the service body: Start launches a supervised run in the background, Stop cancels it and
 * waits for a limited time, and the destructor ends a run that is still going. The hooks turn
 * outside effects, such as closing the models or leaving the process, into entries of one Events
 * list whose order the tests compare. Time comes from a FakeClock, so a test has to wait until the
 * program has set its timer before it advances the clock.
 */
#include "runtime/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/diagnostics.h"

using namespace std::chrono_literals;

namespace zederez::runtime {
namespace {

// What the program's hooks saw, in order.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> list;  // guarded by mu
  void add(std::string e) {
    std::lock_guard lock(mu);
    list.push_back(std::move(e));
    cv.notify_all();
  }
  // Also finds an event added before the call. The limit is ten seconds of real time, after which
  // it returns false and the caller's ASSERT fails in place of a hang.
  bool waitFor(const std::string& e) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s,
                       [&] { return std::find(list.begin(), list.end(), e) != list.end(); });
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return list;
  }
};

// The hooks keep references to ev and clock, so a test must declare both before its program and so
// have them destroyed after it.
program::Hooks hooks(Events& ev, core::FakeClock& clock, RunAttempt run) {
  program::Hooks h;
  h.run = std::move(run);
  h.closeLocalModels = [&ev](const std::string& dir) { ev.add("close " + dir); };
  h.exitProcess = [&ev](int code) { ev.add("exit " + std::to_string(code)); };
  h.logFailure = [&ev](std::string_view stage, const core::Error& err) {
    ev.add(std::string(stage) + ": " + diagnostics::diagnosticCode(err));
  };
  h.clock = &clock;
  return h;
}

TEST(Program, StartReturnsAtOnceAndStopEndsTheRun) {
  core::FakeClock clock;
  Events ev;
  program p("/abs/.env.local", "/abs/.data",
            hooks(ev, clock,
                  [&](const core::Context& ctx, const std::string& env, const std::string& dir) {
                    ev.add("run " + env + " " + dir);
                    ctx.wait();  // a run loop runs until cancelled
                    return ctx.err();
                  }));
  // True before the first Start too: finished() means that no run is in progress.
  EXPECT_TRUE(p.finished());
  ASSERT_TRUE(p.Start().ok());
  // Without this wait Stop could come before the run hook was entered, and the list compared below
  // might lack its first entry.
  ASSERT_TRUE(ev.waitFor("run /abs/.env.local /abs/.data"));
  EXPECT_FALSE(p.finished());
  EXPECT_TRUE(p.Stop().ok());
  EXPECT_TRUE(p.finished());
  EXPECT_EQ(ev.get(),
            (std::vector<std::string>{"run /abs/.env.local /abs/.data", "close /abs/.data"}));
}

// The run ignores its cancellation, so Stop can return just through its time limit, which is
// measured on the fake clock. Stop blocks, hence the extra thread.
TEST(Program, StopGivesUpAfterTenSeconds) {
  core::FakeClock clock;
  Events ev;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;  // guarded by mu
  program p("/e", "/d",
            hooks(ev, clock, [&](const core::Context&, const std::string&, const std::string&) {
              ev.add("run");
              std::unique_lock lock(mu);
              cv.wait(lock, [&] { return release; });  // ignores the cancellation
              return core::Error();
            }));
  ASSERT_TRUE(p.Start().ok());
  ASSERT_TRUE(ev.waitFor("run"));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_TRUE(p.Stop().ok());
    stopped = true;
  });
  // Advancing before the timer exists would not count towards it, and the 9 s and 1 s below would
  // no longer add up to its ten.
  ASSERT_TRUE(clock.awaitTimers(1));  // Stop's 10-second limit
  clock.advance(9s);
  // Gives the stopper thread real time to return too early, at 9 of the 10 seconds.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stopped.load());
  clock.advance(1s);
  stopper.join();
  EXPECT_TRUE(stopped.load());
  // Giving up is no error for Stop, although the run is still there.
  EXPECT_FALSE(p.finished());
  {
    std::lock_guard lock(mu);
    // Lets the run return before p is destroyed; the run would otherwise never end, since it does
    // not react to being cancelled.
    release = true;
  }
  cv.notify_all();
}

TEST(Program, ThreeFailuresLogStopCloseAndExit) {
  core::FakeClock clock;
  Events ev;
  program p("/e", "/d",
            hooks(ev, clock, [&](const core::Context&, const std::string&, const std::string&) {
              ev.add("run");
              return core::wrap(diagnostics::kCameraAddress, "attempt: %w");
            }));
  ASSERT_TRUE(p.Start().ok());
  // Three attempts have two pauses of 30 s between them. The third failure is followed by no pause
  // but by the final log entry, the close and the exit.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(clock.awaitTimers(1));
    clock.advance(30s);
  }
  ASSERT_TRUE(ev.waitFor("exit 1"));
  EXPECT_TRUE(p.Stop().ok());  // returns at once: the run has ended
  EXPECT_EQ(ev.get(),
            (std::vector<std::string>{"run", "zederez_worker_retry: camera_address", "run",
                                      "zederez_worker_retry: camera_address", "run",
                                      "zederez_worker_retry: camera_address",
                                      "zederez_stopped: camera_address", "close /d", "exit 1"}));
}

TEST(Program, SecondStartFailsAndStopWithoutStartIsFine) {
  core::FakeClock clock;
  Events ev;
  // The empty run hook is fine here because idle is never started.
  program idle("/e", "/d", hooks(ev, clock, nullptr));
  EXPECT_TRUE(idle.Stop().ok());

  program p("/e", "/d",
            hooks(ev, clock, [](const core::Context& ctx, const std::string&, const std::string&) {
              ctx.wait();
              return ctx.err();
            }));
  ASSERT_TRUE(p.Start().ok());
  EXPECT_FALSE(p.Start().ok());
  EXPECT_TRUE(p.Stop().ok());
}

TEST(Program, DestructorEndsARunStillGoing) {
  core::FakeClock clock;
  Events ev;
  {
    program p(
        "/e", "/d",
        hooks(ev, clock, [&](const core::Context& ctx, const std::string&, const std::string&) {
          ev.add("run");
          ctx.wait();
          return ctx.err();
        }));
    ASSERT_TRUE(p.Start().ok());
    // The inner block destroys p while the run is waiting. Finding "close /d" in the list right
    // afterwards shows that the destructor waits for the cleanup as well.
    ASSERT_TRUE(ev.waitFor("run"));
  }
  EXPECT_EQ(ev.get(), (std::vector<std::string>{"run", "close /d"}));
}

}  // namespace
}  // namespace zederez::runtime
