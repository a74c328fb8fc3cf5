// The collaborators of a run attempt that other units provide: the media manager, the camera
// agent, the chat worker, the command runner (its interfaces are in commands/command_parts.h), the
// local model runtime and the housekeeping of watcher, snapshot and journal files. The run loop
// talks to them only through these interfaces; a part that is missing from `RunParts` is replaced
// by a stand-in that does nothing (or, for the media manager, refuses every camera).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "commands/command_parts.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "link/records.h"

namespace zederez::link {
class Cloud;
class Vault;
}  // namespace zederez::link

namespace zederez::runtime {

// What the user sees (the desktop's view model). Thread-safe.
class ViewModel {
 public:
  virtual ~ViewModel() = default;
  virtual void set(const std::string& state, const std::string& detail) = 0;
  virtual void monitoring(bool on) = 0;
};

// The media manager: one decoding stream per running camera.
class MediaManager {
 public:
  virtual ~MediaManager() = default;
  // Makes sure the camera's stream runs from `source` with the record's settings; `ctx` is the
  // run attempt's context and bounds the stream's life.
  virtual core::Error Ensure(const core::Context& ctx, const link::Record<link::Camera>& camera,
                             const std::string& source) = 0;
  // Stops every stream whose camera id is not in `cameraIds`.
  virtual void Reconcile(const std::set<std::string>& cameraIds) = 0;
  // Stops one camera's stream.
  virtual void ForgetCamera(const std::string& cameraId) = 0;
  // The source each running stream was started from, by camera id.
  virtual std::map<std::string, std::string> streamSources() = 0;
  // Time of the camera's newest frame; the zero time when none.
  virtual core::WallTime FrameTime(const std::string& cameraId) = 0;
  // Blocks until the relay has stopped; called after the attempt's context has ended.
  virtual void waitStopped() = 0;
  // What the command handlers use of this manager; null when it has none. Lives as long as
  // the manager.
  virtual commands::CommandMedia* commandMedia() = 0;
};

using StartMedia = std::function<core::Result<std::unique_ptr<MediaManager>>(
    const core::Context& ctx, const std::string& dataDir)>;

// The last live patrol of one camera.
struct PatrolStamp {
  int64_t revision = 0;
  int64_t epoch = 0;
  int64_t at = 0;  // Unix ms, local clock
};

// The camera agent, as far as the run loop drives it.
class CameraAgent {
 public:
  virtual ~CameraAgent() = default;
  // The agent state text reported as `agentState` ("available", "installing", ...).
  virtual std::string status() = 0;
  virtual std::optional<PatrolStamp> lastPatrol(const std::string& cameraId) = 0;
  // Drops work and data of cameras and epochs no longer in `sync`.
  virtual void cleanup(const link::Sync& sync) = 0;
  // The patrol task: runs until `ctx` ends.
  virtual void runPatrol(const core::Context& ctx, bool startWatcher) = 0;
  // Age pruning of every journal.
  virtual void expireJournals(core::WallTime now) = 0;
};

class ChatWorker {
 public:
  virtual ~ChatWorker() = default;
  virtual void Update(const link::Sync& sync) = 0;
  // Starts the chat connection under `ctx` unless one runs.
  virtual void Start(const core::Context& ctx) = 0;
  virtual void Close() = 0;
};

// What the Agent is handed: the data directory, the workspace client and the media manager.
struct agentZederez {
  std::string dataDir;
  link::Cloud* cloud = nullptr;
  MediaManager* media = nullptr;
};

struct AgentParts {
  std::unique_ptr<ChatWorker> chat;
  std::unique_ptr<CameraAgent> agent;
};
using MakeAgent = std::function<AgentParts(const agentZederez& zederez)>;

// The local model runtime of the data directory, for the status report.
class LocalModels {
 public:
  virtual ~LocalModels() = default;
  virtual link::agentHardwareReport hardwareReport(const std::string& agentState) = 0;
  // Fraction of the Agent model download, when one runs.
  virtual std::optional<double> downloadProgress() = 0;
};

struct RunParts {
  StartMedia startMedia;
  MakeAgent makeAgent;
  commands::NewCommandRunner newCommandRunner;
  commands::ExecuteCommand execute;
  LocalModels* localModels = nullptr;  // must outlive the attempt
  // Watcher buffer upkeep at the start of every attempt (expiry only).
  std::function<core::Error(const std::string& dataDir)> expireWatcherBuffer;
  // Removes every camera's watcher data; run before pairing.
  std::function<core::Error(const std::string& dataDir)> clearWatcherBuffer;
  // Housekeeping of the snapshots folder.
  std::function<void(const std::string& dataDir)> pruneSnapshots;
};

}  // namespace zederez::runtime
