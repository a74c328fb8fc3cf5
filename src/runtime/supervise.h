// Supervision of the run loop when the service manager runs the Zederez: at most three attempts,
// `wait` apart, each failure logged as "zederez_worker_retry".
#pragma once

#include <functional>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace zederez::runtime {

// An attempt that returned without an error while its context was still live.
extern const core::Error kWorkerStoppedUnexpectedly;  // "Zederez worker stopped unexpectedly"

using Attempt = std::function<core::Error(const core::Context&)>;
using FailureLogger = std::function<void(std::string_view stage, const core::Error&)>;

// Runs `attempt` until the context ends (ok) or three attempts have failed (the third failure is
// returned). Waits `wait` with `pause` after the first and second failure; a cancelled wait
// returns ok. `logFailure` is the throttled runtime log unless a test gives its own.
core::Error superviseZederez(const core::Context& ctx, const Attempt& attempt, core::Duration wait,
                             const FailureLogger& logFailure = nullptr);

}  // namespace zederez::runtime
