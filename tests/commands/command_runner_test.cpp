// The command runner: once per command, acknowledged after every sync, deadlines, withdrawal,
// arrival order and the bound on known commands.
#include "commands/command_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/text.h"
#include "diagnostics/diagnostics.h"

namespace zederez::commands {
using namespace zederez::link;
namespace {

using namespace std::chrono_literals;

// What the runner posted, in order.
class AckLog {
 public:
  // The returned function keeps `this`, so the log must outlive the runner it is given to. Tests
  // with a log of their own therefore declare it before the runner. The empty Error tells the
  // runner that the post succeeded.
  CommandAck fn() {
    return [this](const core::Context&, const std::string& ack) {
      std::lock_guard lock(mu_);
      bodies_.push_back(ack);
      cv_.notify_all();
      return core::Error{};
    };
  }
  // Waits (real time) until at least `n` acknowledgements arrived.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    // Tests for at least `n`, so an acknowledgement that arrives before the wait begins is not
    // missed. The 20 s limit turns a hang into a failed assertion.
    return cv_.wait_for(lock, 20s, [&] { return bodies_.size() >= n; });
  }
  // Returns a copy, so the caller can compare it while the runner may still be posting.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;  // guarded by mu_
};

// A signal a test waits for in real time.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    // The flag stays set once opened, so a wait that begins after open() returns at once.
    return cv_.wait_for(lock, 20s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Time for the runner is the fake clock, which moves only when a test advances it, while AckLog
// and Latch wait in real time.
class CommandRunnerTest : public ::testing::Test {
 protected:
  int64_t nowMs() const { return core::unixMillis(clock_.now()); }

  // `expires` is an absolute time in milliseconds. The default of 120 s lies beyond the runner's
  // own 45 s limit, so a command gets the 45 s unless a test asks for less.
  Record<Command> command(const std::string& id, int64_t expiresInMs = 120'000) const {
    Record<Command> c;
    c.id = id;
    c.data.type = "test";
    c.data.payload.text = "{}";
    c.data.expires = nowMs() + expiresInMs;
    return c;
  }
  static Sync syncOf(std::vector<Record<Command>> commands) {
    Sync s;
    s.protocolVersion = 3;
    s.commands = std::move(commands);
    return s;
  }

  // Declared before `ctx_`, which is built on it.
  core::FakeClock clock_;
  core::Context ctx_ = core::Context::background(clock_);
  AckLog acks_;
};

TEST_F(CommandRunnerTest, CommandListedInThreeSyncsRunsOnceAndIsAcknowledgedThreeTimes) {
  std::atomic<int> runs{0};
  auto runner = newCommandRunner(
      ctx_,
      [&](const core::Context&, const Record<Command>&, const Sync&) -> core::Result<std::string> {
        // The run number is part of the result, so a second run would show up as {"run":2} in a
        // later acknowledgement.
        return std::string(R"({"run":)") + std::to_string(++runs) + "}";
      },
      acks_.fn());
  const Sync sync = syncOf({command("c1")});
  for (size_t i = 1; i <= 3; i++) {
    runner->Submit(sync);
    // Waiting for each acknowledgement before the next Submit keeps the syncs apart, so that each
    // one yields its own.
    ASSERT_TRUE(acks_.waitFor(i));
  }
  runner->Close();
  EXPECT_EQ(runs.load(), 1);
  const std::vector<std::string> bodies = acks_.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (const std::string& b : bodies) EXPECT_EQ(b, R"({"id":"c1","result":{"run":1}})");
}

TEST_F(CommandRunnerTest, ExpiredCommandIsAcknowledgedWithConnectionTimeoutWithoutRunning) {
  // 0 is the boundary: a command that expires exactly now has already expired.
  for (int64_t expiresIn : {-1, 0}) {
    SCOPED_TRACE(expiresIn);
    // A fresh log for each case, so that waitFor(1) cannot be met by the previous case's
    // acknowledgement.
    AckLog acks;
    std::atomic<int> runs{0};
    auto runner = newCommandRunner(
        ctx_,
        [&](const core::Context&, const Record<Command>&,
            const Sync&) -> core::Result<std::string> {
          ++runs;
          return std::string("{}");
        },
        acks.fn());
    runner->Submit(syncOf({command("old", expiresIn)}));
    ASSERT_TRUE(acks.waitFor(1));
    runner->Close();
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(acks.bodies().at(0), R"({"id":"old","errorCode":"connection_timeout"})");
  }
}

TEST_F(CommandRunnerTest, DeadlineIsTheEarlierOfExpiresAnd45Seconds) {
  struct Case {
    int64_t expiresIn;
    core::Duration want;
  };
  // min(120 s, 45 s) = 45 s, and min(10 s, 45 s) = 10 s.
  for (const Case& c : {Case{120'000, 45s}, Case{10'000, 10s}}) {
    AckLog acks;
    std::optional<core::Duration> remaining;
    bool lifetimeIsRunner = false;
    auto runner = newCommandRunner(
        ctx_,
        [&](const core::Context& cmdCtx, const Record<Command>&,
            const Sync&) -> core::Result<std::string> {
          // Written by the task without a lock. The test reads it only after Close(), which
          // returns once the task has ended.
          remaining = cmdCtx.remaining();
          const core::Context* life = cmdCtx.value<commandLifetimeKey>();
          // The lifetime context has no deadline, unlike `cmdCtx`, whose remaining time is checked
          // below.
          lifetimeIsRunner = life && !life->deadline() && !life->done();
          return std::string("{}");
        },
        acks.fn());
    runner->Submit(syncOf({command("c", c.expiresIn)}));
    ASSERT_TRUE(acks.waitFor(1));
    runner->Close();
    ASSERT_TRUE(remaining.has_value());
    EXPECT_EQ(*remaining, c.want) << c.expiresIn;  // the fake clock stands still meanwhile
    EXPECT_TRUE(lifetimeIsRunner) << "the command's lifetime is the runner's own context";
  }
}

TEST_F(CommandRunnerTest, DeadlinePassingWhileRunningIsConnectionTimeout) {
  Latch started;
  auto runner = newCommandRunner(
      ctx_,
      [&](const core::Context& cmdCtx, const Record<Command>&,
          const Sync&) -> core::Result<std::string> {
        started.open();
        cmdCtx.wait();
        return std::string(R"({"late":true})");  // the context's end replaces this
      },
      acks_.fn());
  runner->Submit(syncOf({command("slow")}));
  // The clock may move only once the task runs. Advanced earlier, it would shift the start as
  // well, the deadline would still lie 45 s ahead and the task would not end.
  ASSERT_TRUE(started.wait());
  // Reaches the 45 s limit but not the command's own expiry at 120 s, so it is the limit that ends
  // the task.
  clock_.advance(45s);
  ASSERT_TRUE(acks_.waitFor(1));
  runner->Close();
  EXPECT_EQ(acks_.bodies().at(0), R"({"id":"slow","errorCode":"connection_timeout"})");
}

TEST_F(CommandRunnerTest, WithdrawnRunningCommandEndsCancelledAndIsPostedOnce) {
  Latch started;
  std::atomic<int> runs{0};
  auto runner = newCommandRunner(
      ctx_,
      [&](const core::Context& cmdCtx, const Record<Command>& cmd,
          const Sync&) -> core::Result<std::string> {
        ++runs;
        if (cmd.id == "long") {
          started.open();
          // Returns only when the context ends, here because the next sync no longer lists "long".
          cmdCtx.wait();
        }
        return std::string("{}");
      },
      acks_.fn());
  runner->Submit(syncOf({command("long")}));
  ASSERT_TRUE(started.wait());
  runner->Submit(syncOf({}));  // the workspace withdrew it
  ASSERT_TRUE(acks_.waitFor(1));
  // Two more syncs follow so that a repeated acknowledgement of "long" would appear in the log,
  // which is compared as a whole.
  runner->Submit(syncOf({command("next")}));
  ASSERT_TRUE(acks_.waitFor(2));
  runner->Submit(syncOf({command("next")}));
  ASSERT_TRUE(acks_.waitFor(3));
  runner->Close();
  // One run for "long" and one for "next", although "next" was listed twice.
  EXPECT_EQ(runs.load(), 2);
  const std::vector<std::string> want = {R"({"id":"long","errorCode":"command_cancelled"})",
                                         R"({"id":"next","result":{}})",
                                         R"({"id":"next","result":{}})"};
  EXPECT_EQ(acks_.bodies(), want);
}

TEST_F(CommandRunnerTest, CommandsRunOneAtATimeInArrivalOrder) {
  Latch firstStarted, releaseFirst;
  std::mutex mu;
  std::vector<std::string> order;  // guarded by mu
  // `inFlight` counts the calls now inside the task, and `maxInFlight` keeps its highest value.
  std::atomic<int> inFlight{0}, maxInFlight{0};
  auto runner = newCommandRunner(
      ctx_,
      [&](const core::Context&, const Record<Command>& cmd,
          const Sync&) -> core::Result<std::string> {
        maxInFlight = std::max(maxInFlight.load(), ++inFlight);
        {
          std::lock_guard lock(mu);
          order.push_back(cmd.id);
        }
        if (cmd.id == "x") {
          firstStarted.open();
          // Holds the runner inside x while the next three syncs arrive, so c, b and a are all
          // waiting before one of them can start.
          releaseFirst.wait();
        }
        --inFlight;
        return std::string("{}");
      },
      acks_.fn());
  runner->Submit(syncOf({command("x")}));
  ASSERT_TRUE(firstStarted.wait());
  // Arrival order differs from the order of the ids.
  runner->Submit(syncOf({command("x"), command("c")}));
  runner->Submit(syncOf({command("x"), command("b"), command("c")}));
  // Each sync puts its newcomer ahead of the older ones. Neither list position nor id would give
  // the expected x, c, b, a; only the order of first listing does.
  runner->Submit(syncOf({command("a"), command("x"), command("b"), command("c")}));
  releaseFirst.open();
  // The five are two for x and one each for c, b and a.
  ASSERT_TRUE(acks_.waitFor(5));  // x once per wake, then c, b, a
  runner->Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"x", "c", "b", "a"}));
  EXPECT_EQ(maxInFlight.load(), 1);
}

TEST_F(CommandRunnerTest, NewCommandBeyond256WaitsUntilThereIsRoomAndItIsListedAgain) {
  std::mutex mu;
  std::set<std::string> ran;  // guarded by mu
  // Takes the lock because the test asks while the runner may still be inserting.
  auto hasRun = [&](const std::string& id) {
    std::lock_guard lock(mu);
    return ran.count(id) != 0;
  };
  auto runner = newCommandRunner(
      ctx_,
      [&](const core::Context&, const Record<Command>& cmd,
          const Sync&) -> core::Result<std::string> {
        std::lock_guard lock(mu);
        ran.insert(cmd.id);
        return std::string("{}");
      },
      acks_.fn());
  std::vector<Record<Command>> all;
  // 257 commands, c1000 to c1256: one more than the runner will know at a time.
  for (int i = 0; i <= 256; i++) all.push_back(command("c" + std::to_string(1000 + i)));
  const std::string last = all.back().id;

  runner->Submit(syncOf(all));
  // One acknowledgement for each of the 256 accepted commands; c1256 found no room and gets none.
  ASSERT_TRUE(acks_.waitFor(256));
  EXPECT_FALSE(hasRun(last));

  // The first is no longer listed: it goes, but only after the new ones were considered.
  std::vector<Record<Command>> rest(all.begin() + 1, all.end());
  runner->Submit(syncOf(rest));
  // The 255 commands that are both known and still listed are acknowledged again. c1256 is
  // considered while c1000 still takes up a place, so it is turned away once more.
  ASSERT_TRUE(acks_.waitFor(256 + 255));
  EXPECT_FALSE(hasRun(last));

  runner->Submit(syncOf(rest));
  // With c1000 gone there is room: 255 repeats plus the first acknowledgement of c1256 make 256,
  // or 767 in all.
  ASSERT_TRUE(acks_.waitFor(256 + 255 + 256));
  runner->Close();
  EXPECT_TRUE(hasRun(last));
  // The known commands are acknowledged before the new one runs, so its result comes last.
  EXPECT_EQ(acks_.bodies().back(), R"({"id":")" + last + R"(","result":{}})");
}

TEST_F(CommandRunnerTest, FailedPostIsRepeatedAfterTheNextSync) {
  std::atomic<int> posts{0};
  std::atomic<int> runs{0};
  AckLog delivered;
  CommandAck record = delivered.fn();
  auto runner = newCommandRunner(
      ctx_,
      [&](const core::Context&, const Record<Command>&, const Sync&) -> core::Result<std::string> {
        ++runs;
        return std::string(R"({"ok":true})");
      },
      [&](const core::Context& c, const std::string& ack) -> core::Error {
        // Only the first post fails. It still records "lost", which gives the test something to
        // wait for before it submits the next sync.
        if (posts++ == 0) {
          (void)record(c, "lost");
          return core::Error::New("cloud unavailable");
        }
        return record(c, ack);
      });
  runner->Submit(syncOf({command("c1")}));
  ASSERT_TRUE(delivered.waitFor(1));
  runner->Submit(syncOf({command("c1")}));
  ASSERT_TRUE(delivered.waitFor(2));
  runner->Close();
  // The second sync posts the stored result again; the command itself is not repeated.
  EXPECT_EQ(runs.load(), 1);
  // Index 0 holds the "lost" marker, so the repeated post is at index 1.
  EXPECT_EQ(delivered.bodies().at(1), R"({"id":"c1","result":{"ok":true}})");
}

TEST_F(CommandRunnerTest, CloseCancelsTheRunningCommand) {
  Latch started;
  // Set by the task and read only after Close() has returned, so it needs no lock.
  core::Error seen;
  auto runner = newCommandRunner(
      ctx_,
      [&](const core::Context& cmdCtx, const Record<Command>&,
          const Sync&) -> core::Result<std::string> {
        started.open();
        // The fake clock stands still, so the deadline cannot end this wait; only Close() does.
        cmdCtx.wait();
        seen = cmdCtx.err();
        return std::string("{}");
      },
      acks_.fn());
  runner->Submit(syncOf({command("c1")}));
  ASSERT_TRUE(started.wait());
  runner->Close();  // returns only once the task has ended
  EXPECT_TRUE(core::is(seen, core::kCancelled)) << seen.text();
}

// Wrapped errors must map to the same code as the error inside them. An error without a code of
// its own becomes zederez_internal, and its text, which may hold credentials, stays out of the
// acknowledgement. A result that is not valid JSON is reported the same way, since it could not be
// embedded in the body.
TEST(CommandAck, ResultOrDiagnosticCode) {
  struct Case {
    const char* name;
    core::Result<std::string> outcome;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"result", std::string(R"({"receiving":true,"bytes":12})"),
       R"({"id":"c","result":{"receiving":true,"bytes":12}})"},
      {"camera error", core::wrap(diagnostics::kCameraCredentials, "open stream: %w"),
       R"({"id":"c","errorCode":"camera_credentials"})"},
      {"deadline", core::wrap(core::kDeadlineExceeded, "grab: %w"),
       R"({"id":"c","errorCode":"connection_timeout"})"},
      {"withdrawn", core::kCancelled, R"({"id":"c","errorCode":"command_cancelled"})"},
      {"other", core::Error::New("user:secret@host failed"),
       R"({"id":"c","errorCode":"zederez_internal"})"},
      {"result not JSON", std::string("{not json"), R"({"id":"c","errorCode":"zederez_internal"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(commandAck("c", c.outcome), c.want) << c.name;
}

}  // namespace
}  // namespace zederez::commands
