// The Linux body of the desktop launcher: flock for the single instance, a Unix stream socket for
// -stop, xdg-open for addresses and folders, systemd-inhibit for keep-awake, zenity or kdialog
// for the alerts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/process.h"
#include "desktop/launcher.h"
#include "desktop/login.h"
#include "diagnostics/bounded_log.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/runtime_log.h"
#include "link/pairing.h"
#include "models/local_models.h"
#include "platform/signals.h"
#include "platform/video_tools.h"

namespace zederez::desktop {

namespace {

using namespace std::chrono_literals;

// Also the wait after an attempt that ended without an error, so the run loop pauses between
// ordinary runs too.
constexpr core::Duration kRetryWait = 30s;
// stopRunning counts this limit and the next from one start, so a connect that takes the full
// second leaves 29 s for the reply.
constexpr core::Duration kStopConnect = 1s;
constexpr core::Duration kStopDeadline = 30s;
constexpr core::Duration kCommandRead = 1s;

// Only the exact text "true" counts; "1", "TRUE" and an unset variable all give false.
bool exactlyTrue(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "true";
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Negative durations become 0 because poll takes a negative time-out as "wait for ever"; with 0 a
// passed deadline still gets one immediate check.
int millis(core::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// A descriptor closed with its owner.
struct fileDescriptor {
  // -1 means that nothing is owned, so reset and the destructor may run in either order or
  // repeatedly.
  int fd = -1;
  fileDescriptor() = default;
  explicit fileDescriptor(int f) : fd(f) {}
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  ~fileDescriptor() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

core::Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too: the zeroed address must keep at least one
  // byte after the copy as the terminator. With Linux's 108 bytes the longest accepted path is
  // 107.
  if (path.size() >= sizeof(addr.sun_path)) {
    return core::pathError("socket", path, ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Waits for `events` on `fd` until `deadline` passes; false on time-out.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The remaining time is worked out afresh on each turn, so a wait interrupted by signals still
    // ends at the original deadline.
    int r = ::poll(&p, 1, millis(deadline - std::chrono::steady_clock::now()));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The exclusive per-user lock, released when the object goes.
class instanceLock {
 public:
  // Ok with `held` false when another process holds it.
  core::Error take(const std::string& path) {
    // An flock belongs to the open file, which a child would share through an inherited
    // descriptor. O_CLOEXEC keeps programs started later, such as xdg-open, from holding the lock
    // after the launcher has gone.
    fd_.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_.fd < 0) return core::pathError("open", path, errno);
    if (::flock(fd_.fd, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return {};
    }
    // Saved before reset, because close may overwrite errno.
    const int e = errno;
    fd_.reset();
    if (e == EWOULDBLOCK) return {};
    return core::pathError("lock", path, e);
  }
  bool held() const { return held_; }
  // Closes the descriptor but leaves the lock file in place; the flock is what counts, not the
  // file's existence. A second call does nothing.
  void release() {
    if (held_) (void)::flock(fd_.fd, LOCK_UN);
    held_ = false;
    fd_.reset();
  }

 private:
  fileDescriptor fd_;
  bool held_ = false;
};

// The process log in connector.log for the launcher's life.
class logRedirect {
 public:
  core::Error open(const std::string& path) {
    log_ = ZTRY(diagnostics::openBoundedLog(path, kLogLimit));
    // The sink keeps a plain pointer to the log, so it is valid only while log_ lives; close
    // withdraws the sink first.
    core::setLogSink([l = log_.get()](std::string_view line) { (void)l->Write(line); });
    return {};
  }
  void close() {
    if (!log_) return;
    // Must come before the log is closed and destroyed, or a later log line would go through a
    // dangling pointer.
    core::setLogSink(nullptr);
    (void)log_->Close();
    log_.reset();
  }
  ~logRedirect() { close(); }

 private:
  std::unique_ptr<diagnostics::boundedLog> log_;
};

// The control socket: accepts connections on its own thread and gives each a thread that reads
// "stop\n" within a second. `onStop` cancels the Zederez; `stopped` ends when it has stopped and
// the launcher's resources are released, and only then is the connection closed.
class controlSocket {
 public:
  controlSocket(std::function<void()> onStop, core::Context stopped)
      : onStop_(std::move(onStop)), stopped_(std::move(stopped)) {}
  ~controlSocket() { close(); }

  // Each step may fail and return early; the destructor's close then undoes whatever was done. The
  // thread starts last, so a joinable acceptor_ implies a listening socket and a working wake
  // pipe.
  core::Error listen(const std::string& path) {
    path_ = path;
    const sockaddr_un addr = ZTRY(socketAddress(path));
    // A socket file left by a process that died would make bind fail. The launcher calls this
    // while holding the instance lock, so the file removed here is not that of another launcher on
    // the same data directory.
    ZCHECK(core::removeFile(path));
    listener_.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_.fd < 0) return core::sysError("socket", errno);
    if (::bind(listener_.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return core::pathError("bind", path, errno);
    }
    // From here the file is this object's to remove, even if a later step fails; after a failed
    // bind, close leaves the path alone.
    bound_ = true;
    // Done before listen, since clients are refused until then: no connection can arrive while the
    // file has wider permissions.
    if (::chmod(path.c_str(), 0600) != 0) return core::pathError("chmod", path, errno);
    if (::listen(listener_.fd, 8) != 0) return core::pathError("listen", path, errno);
    if (::pipe2(wake_, O_CLOEXEC) != 0) return core::sysError("pipe", errno);
    acceptor_ = std::thread([this] { accept(); });
    return {};
  }

  // Stops accepting, removes the socket file. Connection threads are joined by `join`.
  void close() {
    // A byte in the pipe ends the endless poll in accept. The thread is joined before the
    // descriptors are closed because it is still using them.
    if (acceptor_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      acceptor_.join();
    }
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    listener_.reset();
    // The flag makes a second close harmless. The launcher closes explicitly and the destructor
    // does so again, when the lock is already free and a new launcher may have its own socket at
    // this path.
    if (bound_) (void)core::removeFile(path_);
    bound_ = false;
  }

  // Call after close, so that accept can add no more connections behind the swap. A thread that
  // received a stop command finishes only once `stopped` has ended, so this waits for that too.
  void join() {
    std::vector<connection> all;
    {
      std::lock_guard lock(mu_);
      all.swap(connections_);
    }
    for (auto& c : all) c.thread.join();
  }

 private:
  void accept() {
    for (;;) {
      pollfd p[2] = {{listener_.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listener, so a pending connection cannot delay the shutdown.
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      // Finished threads are removed first so that they don't count towards the limit: with 16
      // entries still running, the next connection is closed at once.
      reapLocked();
      if (connections_.size() >= kMaxConnections) {
        ::close(fd);  // a flood of idle connections gets no thread each
        continue;
      }
      // Shared by the thread and its list entry, because the entry may move when the vector grows
      // or is reaped while the thread still needs the flag.
      auto done = std::make_shared<std::atomic<bool>>(false);
      connections_.push_back({std::thread([this, fd, done] {
                                serve(fd);
                                *done = true;
                              }),
                              done});
    }
  }

  // Joins the connection threads that have finished.
  void reapLocked() {
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (*it->done) {
        // The flag is set after serve has returned, so this join is short although mu_ is held.
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Takes ownership of the descriptor: every return closes it, which the client sees as end of
  // file.
  void serve(int raw) {
    fileDescriptor fd(raw);
    // One deadline covers the whole command, so a client sending single bytes cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + kCommandRead;
    // Exactly the length of "stop\n". The command may come in pieces: "sto" makes got 3, and "p\n"
    // then completes it at 5.
    char buf[5];
    size_t got = 0;
    while (got < sizeof buf && waitFor(fd.fd, POLLIN, deadline)) {
      ssize_t n = ::read(fd.fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A short command, after a time-out or an early close by the client, ends here without
    // stopping anything.
    if (got != sizeof buf || std::string_view(buf, got) != "stop\n") return;
    onStop_();
    // The client's read ends only after a complete stop.
    stopped_.wait();
  }

  const std::function<void()> onStop_;
  const core::Context stopped_;
  std::string path_;
  bool bound_ = false;
  fileDescriptor listener_;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  static constexpr size_t kMaxConnections = 16;
  struct connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<connection> connections_;  // guarded by mu_
};

std::string exeDir(const std::string& executable) { return core::dirName(executable); }

// Failures before the Zederez runs carry their stage.
#define ZSTAGE(stage, expr)                                   \
  do {                                                        \
    if (::zederez::core::Error zs_e_ = (expr); !zs_e_.ok()) { \
      return startupError(stage, zs_e_);                      \
    }                                                         \
  } while (0)

// Carries one launch from locating its files to the last joined thread. The run loop works on its
// own thread, the control socket on others, and the tray runs on the calling thread; they meet
// through contexts that are cancelled in a fixed order.
class launcher {
 public:
  launcher(const desktopParts& parts) : parts_(parts) {}

  core::Error run(const std::string& env, const std::string& data, bool stop) {
    auto where = locateDesktop(env, data, parts_.executable);
    if (!where.ok()) return startupError(kStageData, where.error());
    const desktopLocations loc = *where;
    // The stop request returns before any directory, lock or log is created, and its errors carry
    // no stage.
    if (stop) return stopRunning(loc.dataDir);

    ZSTAGE(kStageData, core::makeDirs(loc.dataDir, 0700));
    // The directory may exist already with wider permissions, which creating it would not change.
    if (::chmod(loc.dataDir.c_str(), 0700) != 0) {
      return startupError(kStageData, core::pathError("chmod", loc.dataDir, errno));
    }
    // Taken before the log and the socket are touched, so a second launch leaves those of the
    // running one alone. Declared before them too, so on an early return it is released after they
    // are closed.
    instanceLock lock;
    ZSTAGE(kStageData, lock.take(core::joinPath(loc.dataDir, kLockFile)));
    // Another launcher is running: this one shows the workspace page and reports success.
    if (!lock.held()) {
      openURL(workspaceOf(loc.envFile));
      return {};
    }
    logRedirect log;
    ZSTAGE(kStageData, log.open(core::joinPath(loc.dataDir, kLogFile)));

    // This sets environment variables, which is not safe while other threads read the environment,
    // so it comes before this function starts its own threads.
    ZSTAGE(kStageTools, checkMediaTools(parts_.executable));
    auto config = parts_.readConfiguration(loc.envFile);
    if (!config.ok()) return startupError(kStageConfiguration, config.error());
    const std::string workspace =
        zederezWorkspace(value(*config, "WEB_ORIGIN"), value(*config, "API_ORIGIN"));

    platform::SignalContext signals(core::Context::background(), {SIGINT, SIGTERM});
    // Named pairs, not structured bindings: the lambdas below capture them, which clang before
    // 16 refuses for bindings.
    auto run = core::withCancel(signals.context());
    auto ended = core::withCancel(core::Context::background());
    auto released = core::withCancel(core::Context::background());
    core::Context& runCtx = run.first;
    core::Cancel& cancelRun = run.second;
    core::Context& endedCtx = ended.first;
    core::Cancel& fireEnded = ended.second;
    core::Context& releasedCtx = released.first;
    core::Cancel& fireReleased = released.second;

    // Waits on `released`, not on `ended`, so a client of -stop is answered only once the lock is
    // free for a new launch.
    controlSocket control([&cancelRun] { cancelRun(); }, releasedCtx);
    ZSTAGE(kStageSocket, control.listen(core::joinPath(loc.dataDir, kStopSocket)));

    std::unique_ptr<platform::Alerts> alerts =
        parts_.newAlerts ? parts_.newAlerts() : platform::newDesktopAlerts();
    // Captures the local `alerts` by reference, so the dialog must be withdrawn before run
    // returns.
    models::setLocalApprovalDialog(
        [&alerts, ctx = runCtx] { return alerts->ask(ctx, localModelsQuestion()); });
    std::vector<std::thread> askers;  // run loop's task only, joined below
    bool opened = false;
    // Called by the attempt for each new pairing address. The model gets every address, but only
    // the first can open a browser page.
    auto pairingHook = [&](const std::string& url) {
      model().pair(url);
      if (opened) return;
      // Set before the checks below, so a first address that is not opened still uses up the
      // single opening.
      opened = true;
      if (exactlyTrue("CONNECTOR_NO_BROWSER") || !safeZederezURL(url)) return;
      openURL(url);
      // The question may stay open for minutes, so it gets its own thread and the attempt goes on
      // without waiting for the answer.
      askers.emplace_back([dir = loc.dataDir] { models::askLocalModelsAtPairing(dir); });
    };

    // `ended` fires only after zederezTask has returned, which includes closing the local models.
    std::thread task([&] {
      zederezTask(runCtx, loc, pairingHook);
      fireEnded();
    });

    auto platformPower = platform::newIdleInhibitor();
    trayParts tp;
    // A borrowed pointer: platformPower stays in this scope and so outlives the tray call.
    tp.power = platformPower.get();
    tp.model = &model();
    tp.openURL = [this](const std::string& a) { openURL(a); };
    tp.openFolder = [](const std::string& dir) { openFolder(dir); };
    tp.launchAtLogin = [] { return linuxLoginEnabled(); };
    tp.setLogin = [exe = parts_.executable](bool on) { return setLinuxLogin(on, exe); };
    tp.readKeepAwake = [dir = loc.dataDir] { return awakePreference(dir); };
    tp.saveKeepAwake = [dir = loc.dataDir](bool on) { return saveAwakePreference(dir, on); };
    // Approval is the mere existence of this file in the data directory, looked up at each call.
    tp.localApproved = [dir = loc.dataDir] {
      return core::exists(core::joinPath(dir, "local-models/approved"));
    };
    tp.approveLocal = [dir = loc.dataDir] { return models::approveLocalModels(dir); };
    const std::string iconDir = core::joinPath(loc.resources, "icons");
    tp.newTray = [iconDir](platform::TrayClick click) {
      return platform::newTray(std::move(click), isDir(iconDir) ? iconDir : "");
    };

    // The order matters. The socket file is removed while the lock is still held, so it cannot be
    // a new launcher's file; the log is closed next to last; `released` fires at the end, which
    // lets waiting stop connections close.
    auto cleanup = [&] {
      control.close();
      lock.release();
      log.close();
      fireReleased();
    };
    runZederezTray(
        runCtx, [&cancelRun] { cancelRun(); }, endedCtx, workspace, loc.dataDir, cleanup, tp);
    // The task loop ends only through this context, so without the cancel the join below could
    // wait for ever if the tray returned for another reason.
    cancelRun();
    task.join();
    // Connections that asked for a stop are waiting for fireReleased, which cleanup calls.
    control.join();
    models::setLocalApprovalDialog(nullptr);
    // Safe to walk without a lock because the task thread, the only one that adds to the list, has
    // been joined.
    for (auto& t : askers) t.join();
    return {};
  }

 private:
  zederezModel& model() { return processModel(); }

  // A replacement opener gets the same address check that openZederezURL makes for itself.
  void openURL(const std::string& address) {
    if (parts_.openURL) {
      if (safeZederezURL(address)) parts_.openURL(address);
    } else {
      openZederezURL(address);
    }
  }

  static void openFolder(const std::string& dir) {
    core::ProcessSpec spec{.argv = {"xdg-open", dir}};
    spec.stdoutMode = core::Stdio::Null;
    spec.stderrMode = core::Stdio::Null;
    // xdg-open hands the folder to the file manager and returns.
    auto [ctx, cancel] = core::withTimeout(core::Context::background(), 30s);
    if (auto p = core::Process::start(ctx, spec); p.ok()) (void)p->wait();
  }

  // An absent key and a key with an empty value look the same to the caller.
  static std::string value(const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? "" : it->second;
  }

  // Used by the second launch: an unreadable configuration counts as an empty one, so the page can
  // still be opened instead of the launch failing.
  std::string workspaceOf(const std::string& envFile) {
    std::map<std::string, std::string> config;
    if (auto c = parts_.readConfiguration(envFile); c.ok()) config = std::move(*c);
    return zederezWorkspace(value(config, "WEB_ORIGIN"), value(config, "API_ORIGIN"));
  }

  void zederezTask(const core::Context& ctx, const desktopLocations& loc,
                   const std::function<void(const std::string&)>& pairingHook) {
    // Attempts follow one another until the context ends. One that succeeds is also followed by
    // the 30 s wait; one that fails takes its wait from desktopRetryState.
    while (!ctx.done()) {
      core::Error err = parts_.attempt(ctx, loc.envFile, loc.dataDir, model(), pairingHook);
      core::Duration wait = kRetryWait;
      // A failure after cancellation is a result of stopping, so it is neither shown nor logged.
      if (!err.ok() && !ctx.done()) {
        const retryState retry = desktopRetryState(err);
        wait = retry.wait;
        model().set("Needs attention", retry.text);
        diagnostics::logRuntimeFailure("zederez_retry", err);
      }
      // A zero wait goes straight to the next attempt; a pause cut short by cancellation leaves
      // the loop.
      if (wait > core::Duration::zero() && !core::pause(ctx, wait)) break;
    }
    models::closeZederezLocalModels(loc.dataDir);
  }

  // Held by reference, so the parts must outlive the launcher.
  const desktopParts& parts_;
};

}  // namespace

core::Error startupError(std::string_view stage, const core::Error& cause) {
  // The stage is stored twice: in the text for people, and as a typed detail that startupMessage
  // can find however often the error is wrapped.
  return core::Error::withDetail(std::string(stage) + ": " + cause.text(),
                                 desktopStartupError{std::string(stage)}, cause);
}

std::string startupMessage(const core::Error& err) {
  // The innermost stage: the last one found walking the chain.
  std::string stage = "Open Zederez";
  for (const core::Error* e = &err; !e->ok(); e = &e->cause()) {
    if (const auto* s = std::any_cast<desktopStartupError>(e->detail())) stage = s->stage;
  }
  return stage +
         " failed.\n\nInstall the complete Zederez and try again. If its media tools or "
         "configuration are missing, reinstall Zederez without deleting its data or key store. "
         "Check that your user can access ~/.local/share/corvanta/zederez.\n\nContact " +
         kSupportContact + " with diagnostic code " + diagnostics::diagnosticCode(err) +
         ". Do not send passwords or camera addresses.";
}

platform::Alert localModelsQuestion() {
  return {.header = "Set up the local AI model on this computer?",
          .message =
              "Zederez downloads your Agent (about 2 GB) once. It watches your cameras on this "
              "computer, so camera images never go to a cloud AI provider.\n\nThe model is "
              "licensed under the LFM Open License v1.0. You can turn your Agent off at any time "
              "in your workspace.",
          .defaultButton = "Allow",
          .alternateButton = "Not now",
          .timeout = 300s};
}

core::Result<std::string> desktopDataDir() {
  return core::joinPath(ZTRY(xdgBaseDir("XDG_DATA_HOME", ".local/share")), "corvanta/zederez");
}

core::Result<desktopLocations> locateDesktop(const std::string& env, const std::string& data,
                                             const std::string& executable) {
  // The resource paths are derived from the executable's folder, so a relative path would make
  // them depend on the working directory.
  if (executable.empty() || executable.front() != '/') {
    return core::Error::New("cannot find executable path");
  }
  desktopLocations loc;
  // For /usr/bin/app this is /usr/bin/../share/zederez, that is /usr/share/zederez. When that
  // folder doesn't exist, the executable's own folder serves instead.
  const std::string installed = core::absPath(exeDir(executable) + "/../share/zederez");
  loc.resources = isDir(installed) ? installed : exeDir(executable);
  // Only the exact default is replaced; any other path is passed on unchanged, even a relative
  // one, whereas the data directory is made absolute.
  loc.envFile = env == ".env.local" ? core::joinPath(loc.resources, "zederez.env") : env;
  if (data == ".data") {
    loc.dataDir = ZTRY(desktopDataDir());
  } else {
    loc.dataDir = core::absPath(data);
  }
  return loc;
}

core::Error checkMediaTools(const std::string& executable) {
  auto fromEnv = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset.
    return v && *v ? v : "";
  };
  // The one ffmpeg look-up of the program; what it cannot find is checked as named.
  std::string ffmpeg = platform::ffmpegExecutable().valueOr(platform::ffmpegProgram());
  std::string relay = fromEnv("MEDIAMTX_PATH");
  if (relay.empty()) {
    const std::string dir = exeDir(executable);
    // The installed place comes before the one beside the executable, and the search path is tried
    // last.
    for (const std::string& candidate :
         {core::absPath(dir + "/../libexec/zederez/zederez-relay"), dir + "/zederez-relay"}) {
      if (core::exists(candidate)) {
        relay = candidate;
        break;
      }
    }
    // When nothing is found, the path beside the executable is kept although it doesn't exist, so
    // the stat below fails and its error names a useful place.
    if (relay.empty()) relay = core::lookPath("mediamtx").value_or(dir + "/zederez-relay");
  }
  for (auto [name, path] : {std::pair{"ffmpeg", ffmpeg}, std::pair{"mediamtx", relay}}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return core::wrap(core::pathError("stat", path, errno),
                        "bundled " + std::string(name) + " unavailable: %w");
    }
    // stat follows symbolic links, so a link to a program passes. Any one of the three execute
    // bits is enough.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
      return core::Error::New("bundled " + std::string(name) + " is not executable");
    }
    // The loop's name is a plain char pointer, so it is compared as a string. ffmpeg is exported
    // before the relay is checked and stays exported if the relay then fails.
    const std::string var =
        std::string(name == std::string("ffmpeg") ? "FFMPEG" : "MEDIAMTX") + "_PATH";
    ::setenv(var.c_str(), path.c_str(), 1);
  }
  return {};
}

core::Error stopRunning(const std::string& dataDir) {
  const std::string path = core::joinPath(dataDir, kStopSocket);
  const sockaddr_un addr = ZTRY(socketAddress(path));
  // Non-blocking, so that connect, send and read can each be bounded by waitFor.
  fileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.fd < 0) return core::sysError("socket", errno);
  const auto start = std::chrono::steady_clock::now();
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return core::pathError("connect", path, errno);
    if (!waitFor(fd.fd, POLLOUT, start + kStopConnect)) {
      return core::timeoutError("connect " + path + ": time-out");
    }
    // poll also reports a connect that failed as writable; SO_ERROR tells the two apart.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return core::pathError("connect", path, soErr);
  }
  const auto deadline = start + kStopDeadline;
  std::string_view command = "stop\n";
  while (!command.empty()) {
    if (!waitFor(fd.fd, POLLOUT, deadline)) return core::timeoutError("stop: time-out");
    // MSG_NOSIGNAL turns a connection closed by the other side into an error instead of a SIGPIPE
    // that would end this process. A partial send is continued: after 3 bytes "p\n" remains.
    ssize_t n = ::send(fd.fd, command.data(), command.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return core::sysError("send", errno);
    command.remove_prefix(static_cast<size_t>(n));
  }
  for (;;) {
    // Any bytes that arrive are dropped; end of file is the reply, since serve keeps the
    // connection open until the launcher has released its resources. The limit is 30 s from the
    // start, not from here.
    if (!waitFor(fd.fd, POLLIN, deadline)) return core::timeoutError("stop: time-out");
    char buf[64];
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return core::sysError("read", errno);
  }
}

retryState desktopRetryState(const core::Error& err) {
  // Only these two errors take their text and wait from the link code; everything else gets the
  // general text and 30 s.
  if (core::is(err, diagnostics::kPairingAgain) || core::is(err, diagnostics::kZederezRemoved)) {
    link::RetryState r = link::zederezRetryState(err);
    return {r.text, r.wait};
  }
  return {"Unable to connect. Check Keychain access and your network.", kRetryWait};
}

void openZederezURL(const std::string& address) {
  if (!safeZederezURL(address)) return;
  core::ProcessSpec spec{.argv = {"xdg-open", address}};
  spec.stdoutMode = core::Stdio::Null;
  spec.stderrMode = core::Stdio::Null;
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 30s);
  if (auto p = core::Process::start(ctx, spec); p.ok()) (void)p->wait();
}

core::Error runDesktop(const std::string& env, const std::string& data, bool stop,
                       const desktopParts& parts) {
  core::Error err = launcher(parts).run(env, data, stop);
  if (err.ok() || stop) return err;
  if (exactlyTrue("ZEDEREZ_NO_STARTUP_ALERT")) return err;
  // Only the code is logged, not the error's text. The launcher's log redirection ended when run
  // returned, so this line does not go to connector.log.
  core::logLine("Zederez startup failed: " + diagnostics::diagnosticCode(err));
  // The launcher's own alerts object is gone by now, or was never made if an earlier stage failed.
  auto alerts = parts.newAlerts ? parts.newAlerts() : platform::newDesktopAlerts();
  alerts->show(core::Context::background(),
               {.header = kStartupAlertHeader, .message = startupMessage(err)});
  return {};
}

}  // namespace zederez::desktop
