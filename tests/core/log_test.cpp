#include "core/log.h"

#include <gtest/gtest.h>
#include <time.h>

#include <regex>
#include <thread>
#include <vector>

#include "support/scoped_env.h"

namespace zederez::core {
namespace {

struct LogCapture {
  std::vector<std::string> lines;  // written only by the sink, which logLine serialises
  LogCapture() {
    setLogSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~LogCapture() {
    setLogSink(nullptr);
    setLogClock(nullptr);
  }
};

TEST(Log, LineIsStampedWithTheLogClock) {
  test::ScopedEnv tz("TZ", "UTC");
  tzset();
  FakeClock clock(WallTime(std::chrono::seconds(1767323045)));
  LogCapture cap;
  setLogClock(&clock);
  logLine("sync: zederez_internal");
  clock.advance(std::chrono::seconds(61));
  logLine("next");
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[0], "2026/01/02 03:04:05 sync: zederez_internal\n");
  EXPECT_EQ(cap.lines[1], "2026/01/02 03:05:06 next\n");
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  LogCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        logLine("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(cap.lines.size(), 1600u);
  const std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread \d line \d+\n)");
  for (const auto& l : cap.lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
}

}  // namespace
}  // namespace zederez::core
