#include "diagnostics/runtime_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "diagnostics/diagnostics.h"
#include "support/log_line_check.h"

using namespace std::chrono_literals;

namespace zederez::diagnostics {
namespace {

using test::isLogLine;

struct Fixture {
  core::FakeClock clock;
  std::vector<std::string> lines;
  RuntimeFailureLog log{clock, [this](std::string_view l) { lines.emplace_back(l); }};
};

TEST(RuntimeFailureLog, SameFailureEverySecondLogsOncePerMinute) {
  Fixture f;
  const core::Error err = core::wrap(kCameraAddress, "open rtsp://cam.local/stream: %w");
  for (int second = 0; second <= 180; second++) {
    f.log.log("camera", err);
    f.clock.advance(1s);
  }
  // At 0, 60, 120 and 180 seconds.
  EXPECT_EQ(f.lines, std::vector<std::string>(4, "camera: camera_address"));
}

TEST(RuntimeFailureLog, KeysAreStageAndCode) {
  Fixture f;
  EXPECT_TRUE(f.log.log("camera", kCameraAddress));
  EXPECT_FALSE(f.log.log("camera", core::wrap(kCameraAddress, "other text: %w")));
  EXPECT_TRUE(f.log.log("camera", kCameraCredentials));
  EXPECT_TRUE(f.log.log("sync", kCameraAddress));
  f.clock.advance(59s);
  EXPECT_FALSE(f.log.log("camera", kCameraAddress));
  f.clock.advance(1s);
  EXPECT_TRUE(f.log.log("camera", kCameraAddress));
  EXPECT_EQ(f.lines,
            (std::vector<std::string>{"camera: camera_address", "camera: camera_credentials",
                                      "sync: camera_address", "camera: camera_address"}));
}

TEST(RuntimeFailureLog, LineHoldsOnlyTheCode) {
  Fixture f;
  f.log.log("camera", core::wrap(kCameraCredentials, "rtsp://admin:hunter2@10.0.0.5: %w"));
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0], "camera: camera_credentials");
}

TEST(RuntimeFailureLog, SixtyFifthKeyWaitsForAnHourOldKey) {
  Fixture f;
  auto stage = [](int i) { return "stage" + std::to_string(i); };
  for (int i = 0; i < 64; i++) ASSERT_TRUE(f.log.log(stage(i), kCameraAddress));
  EXPECT_FALSE(f.log.log(stage(64), kCameraAddress));
  f.clock.advance(30min);
  EXPECT_FALSE(f.log.log(stage(64), kCameraAddress));
  f.clock.advance(30min);  // exactly one hour: not yet older than an hour
  EXPECT_FALSE(f.log.log(stage(64), kCameraAddress));
  f.clock.advance(1s);
  EXPECT_TRUE(f.log.log(stage(64), kCameraAddress));
  EXPECT_EQ(f.lines.back(), "stage64: camera_address");
  // The expired keys were dropped, so an old stage logs again at once.
  EXPECT_TRUE(f.log.log(stage(0), kCameraAddress));
}

TEST(RuntimeFailureLog, EvictionDropsOnlyKeysOlderThanAnHour) {
  Fixture f;
  auto stage = [](int i) { return "stage" + std::to_string(i); };
  for (int i = 0; i < 32; i++) ASSERT_TRUE(f.log.log(stage(i), kCameraAddress));
  f.clock.advance(30min);
  for (int i = 32; i < 64; i++) ASSERT_TRUE(f.log.log(stage(i), kCameraAddress));
  f.clock.advance(31min);
  // The first 32 are over an hour old and make room; the newer 32 stay.
  ASSERT_TRUE(f.log.log("new0", kCameraAddress));
  for (int i = 1; i < 32; i++) ASSERT_TRUE(f.log.log("new" + std::to_string(i), kCameraAddress));
  EXPECT_FALSE(f.log.log("one-too-many", kCameraAddress));
  // A known key past its minute still waits while the table is full of recent keys.
  EXPECT_FALSE(f.log.log(stage(40), kCameraAddress));
}

TEST(RuntimeFailureLog, ProcessLogWritesStandardLine) {
  std::mutex mu;
  std::vector<std::string> lines;
  core::setLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  logRuntimeFailure("runtime_log_test_stage", core::Error::New("raw text /home/user/secret"));
  core::setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isLogLine(lines[0], "runtime_log_test_stage: zederez_internal")) << lines[0];
}

}  // namespace
}  // namespace zederez::diagnostics
