// The process log: one line per call, "YYYY/MM/DD HH:MM:SS text", local time, on standard error
// unless redirected (the desktop app sends it to a bounded file). Never log a secret or a raw
// error text that could hold one; log diagnostic codes instead.
//
//   core::logLine("sync: " + code);
//   core::setLogSink([&](std::string_view line) { boundedLog.Write(line); });
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace zederez::core {

// Writes the stamped line (a newline is added). Thread-safe.
void logLine(std::string_view text);
// Redirects every later line (the stamped text with its newline); null restores standard error.
void setLogSink(std::function<void(std::string_view)> sink);
// The clock used for stamps (tests pass a fake one); null restores the system clock.
void setLogClock(Clock* clock);

}  // namespace zederez::core
