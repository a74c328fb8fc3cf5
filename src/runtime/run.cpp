#include "runtime/run.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

#include "commands/commands.h"
#include "core/log.h"
#include "core/text.h"
#include "core/url.h"
#include "diagnostics/diagnostic_reporter.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/flag_env.h"
#include "diagnostics/runtime_log.h"
#include "link/pairing.h"
#include "link/protected_file.h"
#include "link/source_configuration.h"
#include "link/vault.h"
#include "platform/locale.h"
#include "runtime/dotenv.h"

namespace zederez::runtime {

const core::Error kOriginRefused =
    core::Error::New("API_ORIGIN must be HTTPS (or localhost in development)");

namespace {

using namespace std::chrono_literals;

const core::Error& mediaMissing() {
  static const core::Error e = core::Error::New("camera media not available in this build");
  return e;
}

class NoView final : public ViewModel {
 public:
  void set(const std::string&, const std::string&) override {}
  void monitoring(bool) override {}
};

// Stand-in while this build has no media manager: every camera is refused.
class NoMedia final : public MediaManager {
 public:
  core::Error Ensure(const core::Context&, const link::Record<link::Camera>&,
                     const std::string&) override {
    return mediaMissing();
  }
  void Reconcile(const std::set<std::string>&) override {}
  void ForgetCamera(const std::string&) override {}
  std::map<std::string, std::string> streamSources() override { return {}; }
  core::WallTime FrameTime(const std::string&) override { return {}; }
  void waitStopped() override {}
  commands::CommandMedia* commandMedia() override { return nullptr; }
};

class NoChat final : public ChatWorker {
 public:
  void Update(const link::Sync&) override {}
  void Start(const core::Context&) override {}
  void Close() override {}
};

class NoAgent final : public CameraAgent {
 public:
  std::string status() override { return "available"; }
  std::optional<PatrolStamp> lastPatrol(const std::string&) override { return std::nullopt; }
  void cleanup(const link::Sync&) override {}
  // Blocks until the attempt is cancelled, like a patrol with nothing to do, so the patrol thread
  // needs no special case.
  void runPatrol(const core::Context& ctx, bool) override { ctx.wait(); }
  void expireJournals(core::WallTime) override {}
};

// Cameras with another integration are skipped by the camera pass: no stream is started for them
// and status_ is left alone.
bool supportedIntegration(const std::string& i) { return i.empty() || i == "custom"; }

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

std::string connectedDetail(size_t n) {
  return std::to_string(n) + " cameras enabled \xC2\xB7 Open workspace for details";
}

// Everything an attempt creates after the vault and the client, released in the order the
// shutdown needs: command runner; patrol, streams and relay; chat worker.
struct AttemptParts {
  // Must be set before shutdown(), which calls through it unconditionally.
  core::Cancel* cancel = nullptr;
  std::unique_ptr<MediaManager> media;
  std::unique_ptr<ChatWorker> chat;
  std::unique_ptr<CameraAgent> agent;
  std::thread patrol;
  std::unique_ptr<commands::CommandRunner> runner;

  // Resetting after Close makes a second call harmless: a refused sync stops the runner early and
  // shutdown() comes by again.
  void stopRunner() {
    if (runner) runner->Close();
    runner.reset();
  }
  // Copes with a half-built attempt, since each part may still be missing. The runner goes first
  // because its callbacks use the attempt and the media. Cancelling must precede the join, as a
  // patrol may be waiting on just that context. The patrol is joined before the streams are
  // dropped with an empty camera set.
  void shutdown() {
    stopRunner();
    (*cancel)();
    if (patrol.joinable()) patrol.join();
    if (media) {
      media->Reconcile({});
      media->waitStopped();
    }
    if (chat) chat->Close();
  }
};

class Attempt {
 public:
  Attempt(const core::Context& ctx, const RunConfig& cfg, link::Vault& vault, link::Cloud& cloud,
          diagnostics::diagnosticReporter& reporter, ViewModel& view, bool mock)
      : ctx_(ctx),
        cfg_(cfg),
        clock_(ctx.clock()),
        vault_(vault),
        cloud_(cloud),
        reporter_(reporter),
        view_(view),
        mock_(mock),
        refusals_(cfg.refusals ? *cfg.refusals : link::processRefusals()) {}

  // Steps from media start to the end of the loop; `parts` is shut down by the caller.
  core::Error run(AttemptParts& parts) {
    // Learn the workspace clock before anything is time-stamped; the outcome does not matter.
    (void)cloud_.postTime(ctx_);

    // A failed start returns from here with parts only partly filled; the caller's shutdown
    // accepts that.
    if (cfg_.parts.startMedia) {
      parts.media = ZTRY(cfg_.parts.startMedia(ctx_, cfg_.dataDir));
    } else {
      parts.media = std::make_unique<NoMedia>();
    }
    if (cfg_.parts.makeAgent) {
      // The agent borrows the client and the media manager as raw pointers, so it must not use
      // them once the attempt's parts are gone.
      AgentParts ap = cfg_.parts.makeAgent(agentZederez{cfg_.dataDir, &cloud_, parts.media.get()});
      parts.chat = std::move(ap.chat);
      parts.agent = std::move(ap.agent);
    }
    if (!parts.chat) parts.chat = std::make_unique<NoChat>();
    if (!parts.agent) parts.agent = std::make_unique<NoAgent>();
    media_ = parts.media.get();
    chat_ = parts.chat.get();
    agent_ = parts.agent.get();

    // The thread gets its own copies of the pointer and the context, so it doesn't depend on this
    // Attempt object.
    parts.patrol = std::thread([agent = agent_, ctx = ctx_] { agent->runPatrol(ctx, true); });
    housekeeping();
    lastHousekeeping_ = clock_.steadyNow();

    if (cfg_.parts.newCommandRunner) {
      // Both callbacks capture this, which ties the runner's working life to the attempt.
      parts.runner = cfg_.parts.newCommandRunner(
          ctx_,
          [this](const core::Context& c, const link::Record<link::Command>& cmd,
                 const link::Sync& snapshot) { return executeCommand(c, cmd, snapshot); },
          [this](const core::Context& c, const std::string& ack) {
            return cloud_.postCommandResult(c, ack);
          });
    }
    runner_ = parts.runner.get();

    for (;;) {
      if (ctx_.done()) return {};
      const core::Instant now = clock_.steadyNow();
      if (now - lastHousekeeping_ >= kHousekeepingInterval) {
        housekeeping();
        lastHousekeeping_ = now;
      }
      // An empty lastSync_ makes the first pass sync at once.
      if (!lastSync_ || now - *lastSync_ >= kSyncInterval) {
        // Stamped before the request, so the interval counts from start to start and a failed sync
        // waits for its next turn instead of being retried on each tick.
        lastSync_ = now;
        auto reply = cloud_.sync(ctx_, buildReport());
        if (reply.ok()) {
          apply(std::move(*reply));
        } else if (!ctx_.done()) {
          // An ok result from failed() means carry on and try again; only an error ends the
          // attempt.
          if (core::Error end = failed(reply.error(), parts); !end.ok()) return end;
        }
      }
      // Runs on every tick, also when no sync was due or the last one failed, with the last
      // accepted state.
      chat_->Update(accepted_);
      if (!core::pause(ctx_, kLoopTick)) return {};
    }
  }

 private:
  void logFailure(std::string_view stage, const core::Error& err) {
    if (cfg_.logFailure) {
      cfg_.logFailure(stage, err);
    } else {
      diagnostics::logRuntimeFailure(stage, err);
    }
  }

  void housekeeping() {
    if (cfg_.parts.pruneSnapshots) cfg_.parts.pruneSnapshots(cfg_.dataDir);
    agent_->expireJournals(clock_.now());
  }

  // Describes the state left by the previous pass: status_ and accepted_ come from the last
  // applied sync, so the first report has no cameras and the online status.
  link::StatusReport buildReport() {
    link::StatusReport r;
    r.status = status_;
    r.cameraMock = mock_;
    r.version = diagnostics::kVersion;
    r.agentState = agent_->status();
    r.configVersion = accepted_.configVersion;
    r.cameras = cloud_.wireHealth(cameraHealth(accepted_.cameras, *media_, agent_));
    if (LocalModels* lm = cfg_.parts.localModels) {
      r.agentHardware = lm->hardwareReport(r.agentState);
      if (r.agentState == "installing") r.agentProgress = lm->downloadProgress();
    }
    return r;
  }

  // The source the camera pass would start `camera` from.
  std::string sourceFor(const link::Record<link::Camera>& camera) {
    return mock_ ? std::string("mock") : link::configuredSource(vault_, camera);
  }

  void apply(link::Sync reply) {
    // A successful sync breaks the series of refusals, so only refusals without a success in
    // between add up.
    refusals_.reset();
    (void)reporter_.flush(ctx_);
    // Everything below reads accepted_ rather than the reply, so the merge has to come first.
    accepted_ = link::acceptSync(accepted_, std::move(reply));
    chat_->Update(accepted_);
    agent_->cleanup(accepted_);

    // An editor that staged a new source restarts the camera's stream with it. The comparison is
    // with the source the camera pass would use, so mock streams are not restarted every sync;
    // an editor record that names no staged source (no sourceConfigId, or nothing staged under
    // it) says nothing about the stream and leaves it running.
    const std::map<std::string, std::string> running = media_->streamSources();
    // Only cameras with a listed stream matter here; one without a stream gets its source from the
    // camera pass below.
    for (const auto& cam : accepted_.editorCameras) {
      auto it = running.find(cam.id);
      if (it == running.end() || cam.data.sourceConfigId.empty()) continue;
      const std::string staged = sourceFor(cam);
      // Only drops the old stream. The Ensure call further down starts the new one, provided the
      // camera is still among those wanted.
      if (!staged.empty() && it->second != staged) media_->ForgetCamera(cam.id);
    }

    // Reset on each sync, and then the last camera with a problem wins: if one lacks a source and
    // a later one fails to start, kStatusUnavailable is reported.
    status_ = kStatusOnline;
    std::set<std::string> wanted;
    for (const auto& cam : accepted_.cameras) {
      if (!cam.data.enabled || !supportedIntegration(cam.data.integration)) continue;
      std::string source;
      if (mock_) {
        source = "mock";
      } else if (cam.data.source == "mock") {
        // The camera itself asks for a mock source but mocks are switched off, so it is reported
        // and left out of wanted.
        status_ = kStatusMockCamera;
        continue;
      } else {
        source = link::configuredSource(vault_, cam);
      }
      if (source.empty()) {
        status_ = kStatusCredentials;
        continue;
      }
      // Inserted before Ensure, so a camera that fails to start is not dropped by Reconcile below
      // and still counts in the connected text.
      wanted.insert(cam.id);
      // A copy, so that the agent's raised settings reach the stream without altering accepted_.
      link::Record<link::Camera> use = cam;
      if (auto a = accepted_.agentCameras.find(cam.id);
          a != accepted_.agentCameras.end() && a->second.epoch > 0) {
        use.data.observation = agentObservation(use.data.observation);
      }
      if (core::Error err = media_->Ensure(ctx_, use, source); !err.ok()) {
        reporter_.record("runtime", err);
        logFailure("camera", err);
        status_ = kStatusUnavailable;
      }
    }
    // Comes after the loop because wanted must be complete: any camera missing from it loses its
    // stream, including those that were disabled or lost their source.
    media_->Reconcile(wanted);
    view_.monitoring(!wanted.empty());
    view_.set("Connected", connectedDetail(wanted.size()));

    // The status constants are matched by their wording, so rewording one can change whether the
    // view asks for attention.
    bool attention = contains(status_, "configuration") || contains(status_, "credentials") ||
                     contains(status_, "unavailable");
    const int64_t nowMs = core::unixMillis(clock_.now());
    for (const auto& h : cameraHealth(accepted_.cameras, *media_, agent_)) {
      // A lastFrame of 0 means no frame has been seen yet; a camera that is still starting is
      // therefore not taken for a stale one.
      if (h.lastFrame > 0 && nowMs - h.lastFrame > kStaleFrameMs) attention = true;
    }
    if (attention) view_.set("Needs attention", "A camera needs attention. Open workspace.");
    // Submitted last, after the streams have been matched to the same sync the commands come with.
    if (runner_) runner_->Submit(accepted_);
  }

  // A failed sync; an error when the attempt has to end.
  core::Error failed(const core::Error& err, AttemptParts& parts) {
    view_.set("Needs attention", "Workspace connection interrupted. Retrying.");
    reporter_.record("runtime", err);
    logFailure("sync", err);
    // Refusals are recognized by this text in the error. Every other failure, such as a lost
    // connection, keeps streams and runner going and is simply tried again.
    if (!contains(err.text(), "status 401")) return {};
    media_->Reconcile({});
    parts.stopRunner();
    // apply() submits through this pointer, which would dangle once stopRunner has destroyed the
    // runner.
    runner_ = nullptr;
    core::Error decision = refusals_.refused(vault_, clock_.now());
    // When pairing has to be repeated, chat and agent get an empty sync, so they no longer work
    // from the old workspace's cameras.
    if (core::is(decision, diagnostics::kPairingAgain)) {
      const link::Sync none;
      chat_->Update(none);
      agent_->cleanup(none);
    }
    return decision;
  }

  core::Result<std::string> executeCommand(const core::Context& c,
                                           const link::Record<link::Command>& cmd,
                                           const link::Sync& snapshot) {
    if (cmd.data.type == "chat-connect") {
      chat_->Start(ctx_);  // the connection outlives the command, not the attempt
      return std::string(R"({"ok":true})");
    }
    // The answer that stands when there is no execute hook.
    core::Result<std::string> out = commands::kUnsupportedCommand;
    if (cfg_.parts.execute) {
      out = cfg_.parts.execute(
          c, cmd,
          commands::CommandEnvironment{media_->commandMedia(), &vault_, cfg_.dataDir, &snapshot});
    }
    // Recorded for diagnostics and still returned, so the runner sees the failure as well.
    if (!out.ok()) reporter_.record("command", out.error());
    return out;
  }

  const core::Context& ctx_;
  const RunConfig& cfg_;
  core::Clock& clock_;
  link::Vault& vault_;
  link::Cloud& cloud_;
  diagnostics::diagnosticReporter& reporter_;
  ViewModel& view_;
  const bool mock_;
  link::RefusalCounter& refusals_;

  MediaManager* media_ = nullptr;
  ChatWorker* chat_ = nullptr;
  CameraAgent* agent_ = nullptr;
  commands::CommandRunner* runner_ = nullptr;

  link::Sync accepted_;
  std::string status_ = kStatusOnline;
  std::optional<core::Instant> lastSync_;
  core::Instant lastHousekeeping_{};
};

// Clears the monitoring flag on every way out.
struct MonitoringOff {
  ViewModel& view;
  ~MonitoringOff() { view.monitoring(false); }
};

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset and gives the fallback.
  return v && *v ? v : fallback;
}

}  // namespace

// Plain http is accepted for exactly two loopback host names, and https for any host that isn't
// empty. Text that doesn't parse, other schemes and opaque URLs, which have no host part, are
// refused.
bool acceptableOrigin(std::string_view origin) {
  auto u = core::parseUrl(origin);
  if (!u.ok() || !u->opaque.empty()) return false;
  if (u->scheme == "https") return !u->host.empty();
  if (u->scheme == "http") return u->host == "localhost" || u->host == "127.0.0.1";
  return false;
}

// Raises the frame rate to at least 2: a rate of 0.5 becomes 2, while 5 stays 5. A duration of 0
// counts as no setting at all, so the whole record, its rate included, is first replaced by the
// defaults.
link::ObservationSettings agentObservation(link::ObservationSettings s) {
  if (s.durationSeconds == 0) s = {20, 1, 640};
  s.fps = std::max(s.fps, 2.0);
  return s;
}

// Leaves out disabled cameras, so the result can be shorter than the input. agent may be null, in
// which case the patrol fields keep their defaults.
std::vector<link::CameraHealth> cameraHealth(const std::vector<link::Record<link::Camera>>& cameras,
                                             MediaManager& media, CameraAgent* agent) {
  std::vector<link::CameraHealth> out;
  for (const auto& cam : cameras) {
    if (!cam.data.enabled) continue;
    link::CameraHealth h;
    h.cameraId = cam.id;
    h.contextRevision = cam.revision;
    const core::WallTime t = media.FrameTime(cam.id);
    // A default time stands for no frame and is sent as 0.
    h.lastFrame = t == core::WallTime{} ? 0 : core::unixMillis(t);
    if (agent) {
      // A patrol stamp counts only for the revision it was made under: one from revision 4 is left
      // out once the camera is at revision 5.
      if (auto stamp = agent->lastPatrol(cam.id); stamp && stamp->revision == cam.revision) {
        h.agentPatrolAt = stamp->at;
        h.agentEpoch = stamp->epoch;
      }
    }
    out.push_back(std::move(h));
  }
  return out;
}

core::Error run(const core::Context& parent, const RunConfig& cfg) {
  NoView noView;
  ViewModel& view = cfg.view ? *cfg.view : noView;
  auto logFailure = [&](std::string_view stage, const core::Error& err) {
    if (cfg.logFailure) {
      cfg.logFailure(stage, err);
    } else {
      diagnostics::logRuntimeFailure(stage, err);
    }
  };

  if (cfg.parts.expireWatcherBuffer) {
    // A failure here is logged and the attempt goes on.
    if (core::Error err = cfg.parts.expireWatcherBuffer(cfg.dataDir); !err.ok()) {
      logFailure("watcher_expiry", err);
    }
  }
  // Declared ahead of the vault and the parts, so its destructor runs after the streams have been
  // shut down.
  MonitoringOff monitoringOff{view};
  view.set("Starting", "Connecting to your workspace");
  auto [ctx, cancel] = core::withCancel(parent);

  // Has to come before the environment lookups below, CAMERAS_MOCK and API_ORIGIN, which the file
  // may supply.
  if (!cfg.envFile.empty()) ZCHECK(loadConfiguration(cfg.envFile));
  const bool mock = diagnostics::flagEnv("CAMERAS_MOCK");

  if (!cfg.sealer) return core::Error::New("run attempt without a sealer");
  auto vault = ZTRY(link::Vault::Open(cfg.dataDir, *cfg.sealer));

  const std::string origin = envOr("API_ORIGIN", link::kDefaultAPIOrigin);
  if (!acceptableOrigin(origin)) return kOriginRefused;
  link::Cloud cloud(link::CloudOptions{
      .origin = origin,
      .vault = vault.get(),
      .locale = cfg.locale,
      .timeout = kCloudTimeout,
      .clock = &ctx.clock(),
      .transport = cfg.transport,
  });

  // Errors returned above this line reach only the caller; the reporter records those from here
  // on.
  diagnostics::diagnosticReporter reporter(cloud, ctx.clock());
  // The refusal series outlives this process (a service exits after a refusal and is restarted).
  link::RefusalCounter& refusals = cfg.refusals ? *cfg.refusals : link::processRefusals();
  refusals.persistIn(cfg.dataDir);
  core::Error result;
  {
    AttemptParts parts;
    parts.cancel = &cancel;
    // Lives until after the shutdown: the command runner calls into it until it is closed.
    std::optional<Attempt> attempt;
    // `ctx` is a structured binding, which clang 14 cannot capture implicitly.
    result = [&, &ctx = ctx]() -> core::Error {
      if (vault->credential().empty()) {
        link::PairingOptions opt;
        opt.hook = cfg.pairingHook;
        opt.out = cfg.pairingOut;
        if (cfg.parts.clearWatcherBuffer) {
          opt.clearWatcherBuffer = [&] { return cfg.parts.clearWatcherBuffer(cfg.dataDir); };
        }
        ZCHECK(link::pair(ctx, *vault, cloud, cfg.dataDir, opt));
        if (vault->credential().empty()) return {};  // cancelled
        refusals.reset();                            // a new credential starts without refusals
      }
      view.set("Starting", "Checking your Zederez and cameras");
      core::logLine(std::string("Zederez paired. Camera mocks=") + (mock ? "true" : "false"));
      // Built in place because it keeps references to these locals, all of which outlive it.
      attempt.emplace(ctx, cfg, *vault, cloud, reporter, view, mock);
      return attempt->run(parts);
    }();
    parts.shutdown();
  }
  // Recorded after the shutdown and flushed with a fresh background context, because ctx is
  // cancelled by then and would cut the upload short.
  reporter.record("runtime", result);
  (void)reporter.flush(core::Context::background(ctx.clock()));
  cancel();
  return result;
}

}  // namespace zederez::runtime
