/*
 * Runs the supervised attempts of a service on one thread, between the manager's Start and Stop
 * calls. Two contexts link the sides: cancel_ tells the run to end, and done_ tells Stop and
 * finished that it has ended. mu_ guards both along with started_, and Stop waits without holding
 * it.
 */
#include "runtime/program.h"

#include <optional>

#include "diagnostics/runtime_log.h"

namespace zederez::runtime {

program::program(std::string envFile, std::string dir, Hooks hooks)
    : envFile_(std::move(envFile)),
      dir_(std::move(dir)),
      hooks_(std::move(hooks)),
      clock_(hooks_.clock ? *hooks_.clock : core::systemClock()),
      done_(core::Context::background(clock_)) {}

program::~program() {
  {
    core::MutexLock lock(mu_);
    cancel_();
  }
  if (task_.joinable()) task_.join();
}

core::Error program::Start() {
  core::MutexLock lock(mu_);
  if (started_) return core::Error::New("the Zederez service run has already started");
  started_ = true;
  auto [ctx, cancel] = core::withCancel(core::Context::background(clock_));
  // A context used the other way round: the task cancels it to announce its own end.
  auto [done, fire] = core::withCancel(core::Context::background(clock_));
  cancel_ = std::move(cancel);
  done_ = done;
  task_ = std::thread([this, ctx = ctx, fire = std::move(fire)]() mutable {
    runTask(std::move(ctx), std::move(fire));
  });
  return {};
}

void program::runTask(core::Context ctx, core::Cancel done) {
  auto attempt = [this](const core::Context& c) {
    if (!hooks_.run) return core::Error::New("no run loop");
    return hooks_.run(c, envFile_, dir_);
  };
  core::Error err = superviseZederez(ctx, attempt, kRetryWait, hooks_.logFailure);
  if (!err.ok()) {
    if (hooks_.logFailure) {
      hooks_.logFailure("zederez_stopped", err);
    } else {
      diagnostics::logRuntimeFailure("zederez_stopped", err);
    }
    if (hooks_.closeLocalModels) hooks_.closeLocalModels(dir_);
    // With a hook that ends the process, nothing below runs; done() matters when the hook is empty
    // or returns.
    if (hooks_.exitProcess) hooks_.exitProcess(1);
    done();
    return;
  }
  if (hooks_.closeLocalModels) hooks_.closeLocalModels(dir_);
  done();
}

core::Error program::Stop() {
  // Copied under the lock and waited on outside it, so finished() isn't blocked for up to 10
  // seconds.
  std::optional<core::Context> done;
  {
    core::MutexLock lock(mu_);
    if (!started_) return {};
    cancel_();
    done = done_;
  }
  // Ends when the task fires done, or after 10 seconds: Stop reports success either way.
  auto [wait, cancelWait] = core::withTimeout(*done, kStopWait);
  wait.wait();
  return {};
}

bool program::finished() const {
  core::MutexLock lock(mu_);
  return !started_ || done_.done();
}

}  // namespace zederez::runtime
