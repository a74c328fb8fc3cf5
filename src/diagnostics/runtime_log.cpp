/*
 * Throttles failure lines by stage and diagnostic code. log() checks and stamps the key under the
 * mutex, then passes the finished line to the sink after releasing it; logRuntimeFailure() sends
 * its callers through one shared instance.
 */
#include "diagnostics/runtime_log.h"

#include <chrono>
#include <utility>

#include "core/log.h"
#include "core/thread_annotations.h"
#include "diagnostics/diagnostics.h"

namespace zederez::diagnostics {

using namespace std::chrono_literals;

RuntimeFailureLog::RuntimeFailureLog(core::Clock& clock,
                                     std::function<void(std::string_view)> write)
    : clock_(clock), write_(std::move(write)) {
  if (!write_) write_ = [](std::string_view line) { core::logLine(line); };
}

bool RuntimeFailureLog::log(std::string_view stage, const core::Error& err) {
  std::string line;
  {
    core::MutexLock lock(mu_);
    const core::Instant now = clock_.steadyNow();
    std::string key = std::string(stage) + ":" + diagnosticCode(err);
    if (auto it = logged_.find(key); it != logged_.end() && now - it->second < 60s) return false;
    // Old keys are purged only once 64 are held. If none is over an hour old, the failure is
    // dropped without a line, which bounds memory.
    if (logged_.size() >= kMaxKeys) {
      std::erase_if(logged_, [&](const auto& entry) { return now - entry.second > 1h; });
      if (logged_.size() >= kMaxKeys) return false;
    }
    logged_[key] = now;
    line = std::string(stage) + ": " + diagnosticCode(err);
  }
  // Written outside the lock: the sink may itself be slow (a file) or log.
  write_(line);
  return true;
}

void logRuntimeFailure(std::string_view stage, const core::Error& err) {
  // Never deleted, so code running during process exit can still log through it.
  static RuntimeFailureLog* processLog = new RuntimeFailureLog(core::systemClock());
  processLog->log(stage, err);
}

}  // namespace zederez::diagnostics
