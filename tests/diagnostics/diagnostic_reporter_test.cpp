/*
 * Drives the diagnostic reporter with a fake poster and a fake clock, so pairing, send failures
 * and the passing of time are set by the test. record() turns a stage and an error into a pending
 * diagnostic, or drops it, and flush() passes at most one of them to the poster per call. The
 * tests follow pendingCount() and the posted list to check which records are kept, merged, held
 * back or retried.
 */
#include "diagnostics/diagnostic_reporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "diagnostics/diagnostics.h"

using namespace std::chrono_literals;

namespace zederez::diagnostics {
namespace {

class FakePoster : public DiagnosticPoster {
 public:
  bool paired() override { return isPaired; }
  core::Error postDiagnostic(const core::Context& ctx, const Diagnostic& d) override {
    // The time left is noted even for posts that fail; a context without a deadline counts as the
    // maximum, which would break the 5 s bound checked below.
    auto left = ctx.remaining();
    timeouts.push_back(left ? *left : core::Duration::max());
    if (duringPost) duringPost();
    if (fail) return core::Error::New("workspace unreachable");
    posted.push_back(d);
    return {};
  }

  bool isPaired = true;
  bool fail = false;
  std::function<void()> duringPost;
  std::vector<Diagnostic> posted;
  std::vector<core::Duration> timeouts;
};

// Members are built in this order, so the clock and poster must stand before the reporter and
// context that are made from them.
struct Fixture {
  core::FakeClock clock;
  FakePoster poster;
  diagnosticReporter reporter{poster, clock};
  core::Context ctx = core::Context::background(clock);
};

// Whole records are compared, so the version here has to equal the one the reporter puts in.
Diagnostic expected(const char* code, const char* stage) {
  return {code, stage, "3.3.16", buildPlatform()};
}

TEST(DiagnosticReporter, RecordJSONHasTheFourKeysInOrder) {
  EXPECT_EQ(
      diagnosticJSON(expected("camera_address", "runtime")),
      std::string(R"({"code":"camera_address","stage":"runtime","version":"3.3.16","platform":")") +
          buildPlatform() + R"("})");
}

TEST(DiagnosticReporter, UnpairedStaysPendingUntilPaired) {
  Fixture f;
  f.poster.isPaired = false;
  f.reporter.record("runtime", core::wrap(kCameraAddress, "camera 1: %w"));
  // Being unpaired is no error for flush(); the record simply waits.
  EXPECT_TRUE(f.reporter.flush(f.ctx).ok());
  EXPECT_TRUE(f.poster.posted.empty());
  EXPECT_EQ(f.reporter.pendingCount(), 1u);

  f.poster.isPaired = true;
  EXPECT_TRUE(f.reporter.flush(f.ctx).ok());
  ASSERT_EQ(f.poster.posted.size(), 1u);
  EXPECT_EQ(f.poster.posted[0], expected("camera_address", "runtime"));
  EXPECT_EQ(f.reporter.pendingCount(), 0u);
  ASSERT_EQ(f.poster.timeouts.size(), 1u);
  EXPECT_GT(f.poster.timeouts[0], 0s);
  EXPECT_LE(f.poster.timeouts[0], 5s);
}

TEST(DiagnosticReporter, IgnoresOkCancellationAndOtherStages) {
  Fixture f;
  f.reporter.record("runtime", core::Error());
  // Cancellation must be recognised through the wrapping, not only as the bare error.
  f.reporter.record("runtime", core::wrap(core::kCancelled, "sync: %w"));
  f.reporter.record("camera", kCameraAddress);
  f.reporter.record("sync", kCameraAddress);
  EXPECT_EQ(f.reporter.pendingCount(), 0u);
  // A passed deadline is a time-out worth reporting, not a cancellation.
  f.reporter.record("command", core::kDeadlineExceeded);
  f.reporter.record("startup", kCorruptProtectedData);
  EXPECT_EQ(f.reporter.pendingCount(), 2u);
}

TEST(DiagnosticReporter, SameKeyIsNotSentAgainWithinFiveMinutes) {
  Fixture f;
  f.reporter.record("runtime", kCameraAddress);
  f.reporter.record("runtime", core::wrap(kCameraAddress, "again: %w"));  // replaces, one key
  EXPECT_EQ(f.reporter.pendingCount(), 1u);
  ASSERT_TRUE(f.reporter.flush(f.ctx).ok());

  // One second short of the five minutes, the repeat is dropped by record() itself and never
  // becomes pending.
  f.clock.advance(299s);
  f.reporter.record("runtime", kCameraAddress);
  EXPECT_EQ(f.reporter.pendingCount(), 0u);
  f.reporter.record("command", kCameraAddress);  // another stage is another key
  EXPECT_EQ(f.reporter.pendingCount(), 1u);

  // Now exactly 300 s have passed since the send, and the key is accepted again; the count of 2
  // includes the "command" record.
  f.clock.advance(1s);
  f.reporter.record("runtime", kCameraAddress);
  EXPECT_EQ(f.reporter.pendingCount(), 2u);
}

TEST(DiagnosticReporter, FlushSendsOnePerCallAndKeepsFailures) {
  Fixture f;
  f.reporter.record("runtime", kCameraAddress);
  f.reporter.record("runtime", kCameraCredentials);
  f.reporter.record("startup", kCorruptProtectedData);

  f.poster.fail = true;
  EXPECT_FALSE(f.reporter.flush(f.ctx).ok());
  EXPECT_EQ(f.reporter.pendingCount(), 3u);

  f.poster.fail = false;
  // left runs 2, 1, 0 while the posted count runs 1, 2, 3; the break comes before the decrement,
  // which would wrap the unsigned counter.
  for (size_t left = 2;; left--) {
    ASSERT_TRUE(f.reporter.flush(f.ctx).ok());
    EXPECT_EQ(f.reporter.pendingCount(), left);
    EXPECT_EQ(f.poster.posted.size(), 3 - left);
    if (left == 0) break;
  }
  EXPECT_TRUE(f.reporter.flush(f.ctx).ok());  // nothing left to send
  EXPECT_EQ(f.poster.posted.size(), 3u);
  // A failed send did not count as sent: the key is not held back.
  std::vector<std::string> codes;
  for (const auto& d : f.poster.posted) codes.push_back(d.stage + ":" + d.code);
  // Sorted because the test does not fix the order in which pending records are sent.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"runtime:camera_address", "runtime:camera_credentials",
                                             "startup:local_storage"}));
}

TEST(DiagnosticReporter, RecordDuringAPostDoesNotWait) {
  Fixture f;
  f.reporter.record("runtime", kCameraAddress);
  // The command runner records while the run loop's flush is posting.
  f.poster.duringPost = [&] { f.reporter.record("command", kCameraCredentials); };
  // The callback records on this same thread from inside the post, so a flush() that held a plain
  // mutex while posting would hang here. The "runtime" record is sent and the new "command" one
  // stays pending.
  ASSERT_TRUE(f.reporter.flush(f.ctx).ok());
  EXPECT_EQ(f.reporter.pendingCount(), 1u);
}

}  // namespace
}  // namespace zederez::diagnostics
