/*
 * Runs an attempt in a bounded retry loop that also counts a return without an error as a failure.
 */
#include "runtime/supervise.h"

#include "diagnostics/runtime_log.h"

namespace zederez::runtime {

const core::Error kWorkerStoppedUnexpectedly =
    core::Error::New("Zederez worker stopped unexpectedly");

core::Error superviseZederez(const core::Context& ctx, const Attempt& attempt, core::Duration wait,
                             const FailureLogger& logFailure) {
  constexpr int kAttempts = 3;
  for (int failures = 1;; failures++) {
    if (ctx.done()) return {};
    core::Error err = attempt(ctx);
    // Checked again before the result is judged, so an attempt that returned because the context
    // ended is neither logged nor counted.
    if (ctx.done()) return {};
    if (err.ok()) err = kWorkerStoppedUnexpectedly;
    if (logFailure) {
      logFailure("zederez_worker_retry", err);
    } else {
      diagnostics::logRuntimeFailure("zederez_worker_retry", err);
    }
    if (failures == kAttempts) return err;
    if (!core::pause(ctx, wait)) return {};
  }
}

}  // namespace zederez::runtime
