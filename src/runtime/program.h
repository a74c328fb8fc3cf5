// The service-callback object: the service manager calls `Start` when the service starts and
// `Stop` when it is asked to stop; between the two the run loop runs supervised in one task.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/thread_annotations.h"
#include "platform/service_manager.h"
#include "runtime/supervise.h"

namespace zederez::runtime {

// One run-loop attempt with the absolute configuration file and data directory.
using RunAttempt = std::function<core::Error(const core::Context& ctx, const std::string& envFile,
                                             const std::string& dir)>;
// Stops the local model runtime of a data directory and waits until it has stopped.
using CloseLocalModels = std::function<void(const std::string& dir)>;

class program final : public platform::ServiceProgram {
 public:
  static constexpr std::chrono::seconds kRetryWait{30};
  static constexpr std::chrono::seconds kStopWait{10};

  struct Hooks {
    RunAttempt run;
    CloseLocalModels closeLocalModels;     // none: nothing to close
    std::function<void(int)> exitProcess;  // ends the process after the third failure
    FailureLogger logFailure;              // the throttled runtime log when empty
    core::Clock* clock = nullptr;          // the system clock when null
  };

  program(std::string envFile, std::string dir, Hooks hooks);
  // Cancels a run still going and joins its task.
  ~program() override;

  // Starts the supervised run in its own task and returns at once. A second call fails.
  core::Error Start() override;
  // Cancels the run and waits at most 10 seconds for it to end. Never fails.
  core::Error Stop() override;
  // True once the run task has fired its done signal (or was never started).
  bool finished() const;

  const std::string& envFile() const { return envFile_; }
  const std::string& dir() const { return dir_; }

 private:
  void runTask(core::Context ctx, core::Cancel done);

  const std::string envFile_;
  const std::string dir_;
  Hooks hooks_;
  core::Clock& clock_;

  mutable core::Mutex mu_;
  core::Cancel cancel_ ZEDEREZ_GUARDED_BY(mu_);  // ends the current run
  core::Context done_ ZEDEREZ_GUARDED_BY(mu_);   // ends when the run task has finished
  bool started_ ZEDEREZ_GUARDED_BY(mu_) = false;
  std::thread task_;
};

}  // namespace zederez::runtime
