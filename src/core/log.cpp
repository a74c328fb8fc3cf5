#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "core/files.h"
#include "core/text.h"

namespace zederez::core {

namespace {

struct LogState {
  std::mutex mu;
  std::function<void(std::string_view)> sink;  // guarded by mu
  Clock* clock = nullptr;                      // guarded by mu
};

LogState& state() {
  static LogState* s = new LogState();  // never destroyed: threads may log during exit
  return *s;
}

}  // namespace

void logLine(std::string_view text) {
  LogState& s = state();
  // Held while the sink runs so lines from several threads never interleave; a sink must not log.
  std::lock_guard lock(s.mu);
  Clock& clock = s.clock ? *s.clock : systemClock();
  std::string line = logStamp(clock.now());
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  if (s.sink) {
    s.sink(line);
  } else {
    (void)writeAll(STDERR_FILENO, line, "standard error");  // nowhere to report a failure
  }
}

void setLogSink(std::function<void(std::string_view)> sink) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

void setLogClock(Clock* clock) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  s.clock = clock;
}

}  // namespace zederez::core
