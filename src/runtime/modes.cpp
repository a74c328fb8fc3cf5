/*
 * Turns a parsed command line into one of the program's modes and runs it to an exit status.
 * zederezMain builds a Runner for a single call; its main parses the arguments, selectMode picks
 * the mode, and the service and foreground paths share one lazily created service manager. Whether
 * that manager reports an interactive session decides between a foreground attempt and a
 * supervised service run. Failures end in a log line and status 1, while usage errors and -ui give
 * 2.
 */
#include "runtime/modes.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "core/files.h"
#include "core/log.h"
#include "diagnostics/diagnostics.h"
#include "platform/locale.h"
#include "platform/signals.h"

namespace zederez::runtime {

// The checks run from top to bottom, so the first match wins: -stop together with a -service
// action selects Desktop, and the action is ignored. Only when no option decides is interactive
// called, which may create the service manager.
Mode selectMode(const Options& options, bool noArguments,
                const std::function<bool()>& interactive) {
  if (options.ui) return Mode::HostWindows;
  if (options.allowLocalModels) return Mode::ApproveLocalModels;
  if (options.desktop || options.stop || noArguments) return Mode::Desktop;
  if (!options.service.empty()) return Mode::ServiceControl;
  return interactive() ? Mode::Foreground : Mode::ServiceRun;
}

platform::ServiceDefinition serviceDefinition(const std::string& executable,
                                              const std::string& envFile, const std::string& dir) {
  platform::ServiceDefinition def;
  def.name = "CorvantaZederez";
  def.displayName = "Corvanta Zederez";
  def.description = "Local camera monitoring and private playback";
  def.executable = executable;
  def.arguments = {"-env", envFile, "-data", dir};
  def.onFailure = "restart";
  def.onFailureDelayDuration = "30s";
  def.onFailureResetPeriod = 3600;
  return def;
}

namespace {

// A fatal failure: the standard log line with the text, exit status 1.
int fatal(std::string_view text) {
  core::logLine(text);
  return 1;
}

// Logs the diagnostic code in place of the error's own text.
int fatalCode(const core::Error& err) { return fatal(diagnostics::diagnosticCode(err)); }

// Returns from the enclosing function, so it fits only functions that return an exit status. The
// expression is evaluated once.
#define ZFATAL(expr)                                                  \
  do {                                                                \
    if (::zederez::core::Error zfatal_e_ = (expr); !zfatal_e_.ok()) { \
      return fatalCode(zfatal_e_);                                    \
    }                                                                 \
  } while (0)

class Runner {
 public:
  // Empty hooks are replaced here, so print_ and exit_ can be called without a check.
  explicit Runner(const Entry& e) : e_(e) {
    print_ = e.print ? e.print : [](std::string_view s) {
      std::fwrite(s.data(), 1, s.size(), stdout);
      std::fflush(stdout);
    };
    exit_ = e.exitProcess ? e.exitProcess : [](int code) {
      // _exit skips the C library's own flushing at exit, so every open output stream is flushed
      // first.
      std::fflush(nullptr);
      ::_exit(code);
    };
  }

  int main(const std::vector<std::string>& args) {
    // Fixed once, before the options are parsed.
    (void)platform::zederezLocale();

    auto cl = parseCommandLine(args);
    if (!cl.ok()) {
      std::string text = cl.error().text() + "\n" + usage("zederez");
      std::fwrite(text.data(), 1, text.size(), stderr);
      return 2;
    }
    if (cl->help) {
      print_(usage("zederez"));
      return 0;
    }
    const Options& o = cl->options;
    // The service manager is made only when the mode depends on it.
    auto interactive = [&] { return !makeManager().ok() || manager_->interactive(); };

    switch (selectMode(o, args.empty(), interactive)) {
      case Mode::HostWindows:
        return 2;
      case Mode::ApproveLocalModels:
        // A missing hook and a failing one give the same fixed message; the hook's error is not
        // logged.
        if (!e_.approveLocalModels || !e_.approveLocalModels(o.data).ok()) {
          return fatal(kApprovalFailed);
        }
        return 0;
      case Mode::Desktop: {
        core::Error err = e_.runDesktop
                              ? e_.runDesktop(o.env, o.data, o.stop)
                              : core::Error::New("desktop launcher not built in this version");
        if (!err.ok()) return fatalCode(err);
        return 0;
      }
      case Mode::ServiceControl:
        return control(o);
      case Mode::Foreground:
      case Mode::ServiceRun:
        return run(o);
    }
    return 1;
  }

 private:
  int control(const Options& o) {
    // The definition outlives this shell and its working directory, so relative paths are made
    // absolute before they are stored in it.
    const std::string envFile = core::absPath(o.env), dir = core::absPath(o.data);
    const auto def = serviceDefinition(e_.executable, envFile, dir);
    ZFATAL(makeManager());
    auto ctx = core::Context::background(clock());
    // Only install is held back: if a status query for the older service name succeeds, nothing is
    // installed. Other actions, such as uninstall, go ahead regardless.
    if (o.service == "install" && manager_->status(ctx, std::string(kOlderServiceName)).ok()) {
      return fatal(kOlderServiceInstalled);
    }
    if (core::Error err = manager_->control(ctx, def, o.service); !err.ok()) return fatalCode(err);
    return 0;
  }

  int run(const Options& o) {
    const std::string envFile = core::absPath(o.env), dir = core::absPath(o.data);
    const auto def = serviceDefinition(e_.executable, envFile, dir);
    ZFATAL(makeManager());
    // Foreground and ServiceRun both arrive here; the manager's answer, not the selected mode,
    // makes the final choice.
    if (manager_->interactive()) return foreground(envFile, dir);
    program p(envFile, dir,
              {.run = runAttempt(),
               .closeLocalModels = e_.closeLocalModels,
               .exitProcess = exit_,
               .logFailure = e_.logFailure,
               .clock = e_.clock});
    // Blocks for the life of the service while the manager drives p through Start and Stop. p is a
    // local, so its destructor would join the run task on return.
    core::Error err = manager_->run(def, p);
    if (!err.ok()) return fatalCode(err);
    // Stop gave up waiting after 10 seconds: end without joining the run still going.
    if (!p.finished()) exit_(0);
    return 0;
  }

  int foreground(const std::string& envFile, const std::string& dir) {
    // Declared outside the block so that the signal context is gone before the local models are
    // closed and the result is reported.
    core::Error err;
    {
      platform::SignalContext interrupt(core::Context::background(clock()), {SIGINT, SIGTERM});
      err = runAttempt()(interrupt.context(), envFile, dir);
      // Ctrl-C is how a foreground run is meant to end, not a failure.
      if (interrupt.received() != 0 && core::is(err, core::kCancelled)) err = {};
    }
    if (e_.closeLocalModels) e_.closeLocalModels(dir);
    if (!err.ok()) return fatalCode(err);
    return 0;
  }

  RunAttempt runAttempt() const {
    if (e_.run) return e_.run;
    return [](const core::Context&, const std::string&, const std::string&) {
      return core::Error::New("run loop not built in this version");
    };
  }

  core::Clock& clock() const { return e_.clock ? *e_.clock : core::systemClock(); }
  // Creates the service manager once; its creation error on every call after a failure.
  core::Error makeManager() {
    // The stored error makes a failed creation final, so the callers in one process can't see
    // different answers.
    if (manager_ || !managerErr_.ok()) return managerErr_;
    auto m = e_.newServiceManager
                 ? e_.newServiceManager()
                 : core::Result<std::unique_ptr<platform::ServiceManager>>(
                       core::Error::New("service manager not built in this version"));
    if (m.ok()) {
      manager_ = std::move(*m);
    } else {
      managerErr_ = m.error();
    }
    return managerErr_;
  }

  // Held by reference: the entry must outlive the Runner, which it does inside zederezMain.
  const Entry& e_;
  std::function<void(std::string_view)> print_;
  std::function<void(int)> exit_;
  std::unique_ptr<platform::ServiceManager> manager_;
  core::Error managerErr_;
};

}  // namespace

int zederezMain(const std::vector<std::string>& args, const Entry& entry) {
  return Runner(entry).main(args);
}

}  // namespace zederez::runtime
