// A context that ends when the process receives one of the given signals (the foreground run's
// Ctrl-C, the service manager's SIGTERM).
//
//   platform::SignalContext interrupt(core::Context::background(), {SIGINT, SIGTERM});
//   run(interrupt.context(), ...);        // cancelled by Ctrl-C
#pragma once

#include <signal.h>

#include <atomic>
#include <initializer_list>
#include <thread>
#include <vector>

#include "core/context.h"

namespace zederez::platform {

// Only one may exist at a time (the handlers are process-wide). Its watcher thread is joined and
// the previous handlers restored by the destructor.
class SignalContext {
 public:
  SignalContext(const core::Context& parent, std::initializer_list<int> signals);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const core::Context& context() const { return ctx_; }
  // The first signal received, 0 while none has arrived.
  int received() const { return received_.load(); }

 private:
  SignalContext(std::pair<core::Context, core::Cancel> ctx, std::initializer_list<int> signals);

  core::Context ctx_;
  core::Cancel cancel_;
  std::vector<std::pair<int, struct sigaction>> previous_;
  int stopPipe_[2] = {-1, -1};
  std::atomic<int> received_{0};
  std::thread watcher_;
};

}  // namespace zederez::platform
