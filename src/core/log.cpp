#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/files.h"
#include "core/text.h"
#include "core/thread_annotations.h"

namespace zederez::core {

namespace {

struct LogState {
  Mutex mu;
  std::function<void(std::string_view)> sink ZEDEREZ_GUARDED_BY(mu);
  Clock* clock ZEDEREZ_GUARDED_BY(mu) = nullptr;
};

LogState& state() {
  static LogState* s = new LogState();  // never destroyed: threads may log during exit
  return *s;
}

}  // namespace

void logLine(std::string_view text) {
  LogState& s = state();
  // Held while the sink runs so lines from several threads never interleave; a sink must not log.
  MutexLock lock(s.mu);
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
  MutexLock lock(s.mu);
  s.sink = std::move(sink);
}

void setLogClock(Clock* clock) {
  LogState& s = state();
  MutexLock lock(s.mu);
  s.clock = clock;
}

}  // namespace zederez::core
