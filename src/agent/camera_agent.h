// The camera agent: the Zederez's monitoring brain, one per run. It holds what every Agent task
// shares — the model call, the chat worker's sync record, the memory and journal (behind the
// `disk` lock), the agent status, patrol stamps and the motion table (behind `mu`) — and the
// tests every Agent step repeats before acting.
//
//   agent::cameraAgent agent({.dataDir = dir, .board = &board, .frames = latest, .infer = model});
//   if (!agent.allowed(push, epoch, camera)) return;
//   auto f = agent.frame(camera);          // masked and face-blurred, or nothing
//   agent.markPatrol(epoch, f->At, camera);
//
// Lock order: the chat worker's lock, then `disk`; `mu` is never held while another is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "inference/inference.h"
#include "link/records.h"
#include "memory/memory_store.h"

namespace zederez::agent {

// The last live patrol of a camera: revision and epoch it was made for, frame time (Unix ms).
struct patrolStamp {
  int64_t revision = 0;
  int64_t epoch = 0;
  int64_t at = 0;
  bool operator==(const patrolStamp&) const = default;
};

// One camera under one configuration revision and one agent epoch.
struct watchKey {
  std::string Camera;
  int64_t Revision = 0;
  int64_t Epoch = 0;
  auto operator<=>(const watchKey&) const = default;
};

// The newest decoded JPEG of a camera and its capture time; empty bytes when there is none.
using LatestFrame = std::function<std::pair<std::string, core::WallTime>(const std::string& id)>;

// How old a frame may be for the Agent to look at it.
inline constexpr core::Duration kFreshFrame = std::chrono::seconds(4);

struct cameraAgentOptions {
  std::string dataDir;
  memory::SyncBoard* board = nullptr;  // the chat worker's lock and sync; must outlive the agent
  LatestFrame frames;                  // the frame store; no frames when empty
  inference::agentInference infer;     // the model call
  link::Sealer* sealer = nullptr;      // the process-wide one when null
  core::Clock* clock = nullptr;        // the system clock when null
  std::function<void(std::string_view stage, const core::Error& err)> logFailure;
};

class cameraAgent {
 public:
  explicit cameraAgent(cameraAgentOptions options);

  // Agent status ("available" at first); guarded by `mu`.
  std::string status();
  void set(std::string state);

  // A copy of the chat worker's latest sync record.
  link::Sync snapshot();
  // `cameraAllowed` against the latest sync record.
  bool allowed(bool push, int64_t epoch, const link::Record<link::Camera>& camera);
  // True only for an epoch above 0 that the sync gives the camera, while the sync lists the
  // camera at the same revision and enabled. `push` is carried, not tested.
  static bool cameraAllowed(bool push, int64_t epoch, const link::Sync& sync,
                            const link::Record<link::Camera>& camera);

  // The camera's newest frame as the model may see it: at most 4 seconds old, passed through the
  // camera's context (hidden areas black, faces pixelated when asked for), Base64-encoded.
  // Nothing when there is no fresh frame or the context cannot be applied.
  std::optional<inference::UploadFrame> frame(const link::Record<link::Camera>& camera);

  // Records a live patrol of `camera` on the frame taken at `at`.
  void markPatrol(int64_t epoch, core::WallTime at, const link::Record<link::Camera>& camera);
  std::optional<patrolStamp> lastPatrol(const std::string& cameraId);
  // Latest motion per camera scope (written by the Watcher's capture loop).
  void noteMotion(const watchKey& key, core::WallTime at);
  std::optional<core::WallTime> motionAt(const watchKey& key);

  // The patrol task. Patrols are not part of this build yet: it waits until `ctx` ends.
  void runPatrol(const core::Context& ctx, bool startWatcher);

  // Memory and journal (`disk` lock inside).
  memory::MemoryStore& store() { return store_; }
  core::Result<memory::agentMemory> mem(int64_t scope, const memory::MemoryChange& change,
                                        const link::Record<link::Camera>& camera) {
    return store_.mem(scope, change, camera);
  }
  void recordAgentObservation(int64_t epoch, core::WallTime at, std::string_view text,
                              std::optional<uint64_t> generation,
                              const link::Record<link::Camera>& camera) {
    store_.recordAgentObservation(epoch, at, text, generation, camera);
  }
  core::Result<std::vector<memory::agentObservation>> recall(const core::Context& ctx,
                                                             const memory::ChatJob& job) {
    return store_.recall(ctx, job);
  }
  bool memoryCommand(const memory::ChatEmit& emit, const memory::ChatFail& fail,
                     const memory::ChatJob& job) {
    return store_.memoryCommand(emit, fail, job);
  }
  // After every successful sync, and with an empty record when unpaired.
  void cleanup(const link::Sync& sync);
  void expireJournals(core::WallTime now) { store_.expireJournals(now); }

 private:
  cameraAgentOptions o_;
  memory::MemoryStore store_;
  std::mutex mu_;
  std::string state_ = "available";                // guarded by mu_
  std::map<std::string, patrolStamp> lastPatrol_;  // guarded by mu_
  std::map<watchKey, core::WallTime> motion_;      // guarded by mu_
};

}  // namespace zederez::agent
