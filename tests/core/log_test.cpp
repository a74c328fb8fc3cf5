/*
 * Captures what the logger writes and checks the time stamp and the wholeness of lines under
 * concurrency. A capture object installs itself as the log sink, and its destructor takes out both
 * the sink and any clock a test has set. Both are process-wide, so a test has to keep its capture
 * alive until its last log call has finished.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cctype>
#include <set>
#include <thread>
#include <vector>

#include "support/scoped_env.h"

namespace zederez::core {
namespace {

// "YYYY/MM/DD HH:MM:SS " followed by `text` and a newline.
bool stampedLine(const std::string& line, const std::string& text) {
  // A 'd' stands for a digit and other characters for themselves, 20 in all. The length check
  // comes first, so the loop and the final compare stay inside `line`.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() != shape.size() + text.size() + 1 || line.back() != '\n') return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast matters because isdigit is undefined for a negative char.
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) {
      return false;
    }
  }
  return line.compare(shape.size(), text.size(), text) == 0;
}

struct LogCapture {
  std::vector<std::string> lines;  // written only by the sink, which logLine serialises
  LogCapture() {
    // The sink keeps a pointer to this object, so it must stay where it was built.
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
  // Declared before the capture and so destroyed after it: the logger has let go of the clock by
  // the time the clock dies.
  FakeClock clock(WallTime(std::chrono::seconds(1767323045)));
  LogCapture cap;
  setLogClock(&clock);
  logLine("sync: zederez_internal");
  // 61 seconds carry into the minutes, taking 03:04:05 to 03:05:06.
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
  // Joining first means no thread can still be appending when `lines` is read.
  for (auto& t : threads) t.join();
  ASSERT_EQ(cap.lines.size(), 1600u);
  std::set<std::string> seen;
  for (const auto& l : cap.lines) {
    // Cuts off the 20-character stamp and the newline, hence 21. The guard keeps that subtraction
    // from wrapping around on a short line, which then fails the stamp check.
    std::string text = l.size() > 20 ? l.substr(20, l.size() - 21) : "";
    EXPECT_TRUE(stampedLine(l, text)) << l;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1600u);  // every line arrived once, whole
  EXPECT_TRUE(seen.count("thread 7 line 199"));
}

}  // namespace
}  // namespace zederez::core
