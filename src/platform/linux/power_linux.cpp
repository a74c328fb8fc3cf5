#include <poll.h>
#include <signal.h>

#include <chrono>
#include <map>

#include "core/process.h"
#include "core/thread_annotations.h"
#include "platform/power_assertion.h"

namespace zederez::platform {
namespace {

using namespace std::chrono_literals;

// How long a new inhibitor may take to fail before it counts as held: systemd-inhibit gives up at
// once when logind cannot be reached, and holds otherwise.
constexpr core::Duration kSettle = 500ms;

class IdleInhibitor final : public PowerAssertion {
 public:
  ~IdleInhibitor() override {
    core::MutexLock lock(mu_);
    for (auto& [id, proc] : held_) stop(proc);
  }

  core::Result<uint32_t> acquire() override {
    core::ProcessSpec spec{.argv = {"systemd-inhibit", "--what=idle", "--who=Corvanta Zederez",
                                    "--why=Corvanta Zederez is monitoring cameras", "--mode=block",
                                    "cat"}};
    // `cat` ends when our end of its standard input closes, also when this process dies.
    spec.stdinMode = core::Stdio::Pipe;
    spec.stdoutMode = core::Stdio::Null;
    spec.stderrMode = core::Stdio::Pipe;
    spec.dieWithParent = true;
    auto proc = core::Process::start(ctx_, spec);
    if (!proc.ok()) return core::wrap(proc.error(), "sleep prevention unavailable: %w");
    // The child speaks (and ends) only when it fails; a quiet standard error means held.
    pollfd p{proc->stderrFd(), POLLIN, 0};
    const int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kSettle).count());
    if (::poll(&p, 1, ms) != 0) {
      proc->closeStdin();
      core::ExitStatus st = proc->wait();
      return core::Error::New("sleep prevention unavailable (" + std::to_string(st.code) + ")");
    }
    core::MutexLock lock(mu_);
    const uint32_t id = ++next_;
    held_.emplace(id, std::move(*proc));
    return id;
  }

  core::Error release(uint32_t id) override {
    core::MutexLock lock(mu_);
    auto it = held_.find(id);
    if (it == held_.end()) {
      return core::Error::New("sleep prevention release failed (" + std::to_string(id) + ")");
    }
    stop(it->second);
    held_.erase(it);
    return {};
  }

 private:
  static void stop(core::Process& proc) {
    proc.closeStdin();
    proc.kill(SIGTERM);
    (void)proc.wait();
  }

  core::Context ctx_ = core::Context::background();
  core::Mutex mu_;
  uint32_t next_ ZEDEREZ_GUARDED_BY(mu_) = 0;
  std::map<uint32_t, core::Process> held_ ZEDEREZ_GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<PowerAssertion> newIdleInhibitor() { return std::make_unique<IdleInhibitor>(); }

}  // namespace zederez::platform
