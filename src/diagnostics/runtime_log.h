// Runtime failures in the process log, throttled so that a camera failing every second does not
// flood it: one line "stage: code" per stage and diagnostic code per minute.
//
//   diagnostics::logRuntimeFailure("camera", err);   // "2026/01/02 03:04:05 camera:
//   camera_address"
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/thread_annotations.h"

namespace zederez::diagnostics {

// A throttled failure log. The process-wide one is behind `logRuntimeFailure`; tests make their
// own with a fake clock and a sink.
class RuntimeFailureLog {
 public:
  static constexpr size_t kMaxKeys = 64;

  // `write` receives the text of each line ("stage: code"); by default the process log.
  explicit RuntimeFailureLog(core::Clock& clock,
                             std::function<void(std::string_view)> write = nullptr);

  // Logs "stage: diagnosticCode(err)" unless the same key was logged within the last minute or
  // the table is full of keys logged within the last hour. True when a line was written.
  bool log(std::string_view stage, const core::Error& err);

 private:
  core::Clock& clock_;
  std::function<void(std::string_view)> write_;
  core::Mutex mu_;
  std::map<std::string, core::Instant> logged_ ZEDEREZ_GUARDED_BY(mu_);
};

// The process-wide throttled log on the system clock.
void logRuntimeFailure(std::string_view stage, const core::Error& err);

}  // namespace zederez::diagnostics
