/*
 * Gates and prepares what an Agent step may act on: a step's camera record is checked against the
 * current sync, then its newest frame is turned into a masked upload. The status, patrol stamps
 * and motion times sit behind one mutex and are returned as copies, so callers hold no reference
 * into the maps.
 */
#include "agent/camera_agent.h"

#include "core/encoding.h"
#include "core/text.h"
#include "link/protected_file.h"
#include "vision/camera_context.h"

namespace zederez::agent {

cameraAgent::cameraAgent(cameraAgentOptions options)
    : o_(std::move(options)),
      store_(memory::MemoryStoreOptions{o_.dataDir, o_.board, o_.sealer, o_.clock, o_.infer,
                                        o_.logFailure}) {
  if (!o_.clock) o_.clock = &core::systemClock();
}

std::string cameraAgent::status() {
  std::lock_guard lock(mu_);
  return state_;
}

void cameraAgent::set(std::string state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

link::Sync cameraAgent::snapshot() { return o_.board->snapshot(); }

// Holds the board's lock through the whole comparison because it reads the current sync in place;
// the answer can be outdated once the lock is released.
bool cameraAgent::allowed(bool push, int64_t epoch, const link::Record<link::Camera>& camera) {
  std::lock_guard chat(o_.board->lock());
  return cameraAllowed(push, epoch, o_.board->current(), camera);
}

bool cameraAgent::cameraAllowed(bool /*push*/, int64_t epoch, const link::Sync& sync,
                                const link::Record<link::Camera>& camera) {
  if (epoch <= 0) return false;
  auto a = sync.agentCameras.find(camera.id);
  // An agent epoch must match exactly: work begun under epoch 3 is refused once the sync says 4,
  // and also when the camera has no entry.
  if (a == sync.agentCameras.end() || a->second.epoch != epoch) return false;
  const link::Record<link::Camera>* now = link::findCamera(sync.cameras, camera.id);
  return now && now->revision == camera.revision && now->data.enabled;
}

std::optional<inference::UploadFrame> cameraAgent::frame(const link::Record<link::Camera>& camera) {
  if (!o_.frames) return std::nullopt;
  auto [jpeg, at] = o_.frames(camera.id);
  // The limit is inclusive: a frame exactly 4 s old passes, one 4.1 s old does not.
  if (jpeg.empty() || o_.clock->now() - at > kFreshFrame) return std::nullopt;
  auto context =
      vision::parseCameraContext(camera.data.context.empty() ? "null" : camera.data.context.text);
  // An unreadable or invalid context yields no frame, so the unmasked picture is never returned
  // instead.
  if (!context.ok() || !vision::validateContext(*context).ok()) return std::nullopt;
  auto prepared = vision::contextFrame(jpeg, *context);
  if (!prepared.ok()) return std::nullopt;
  return inference::UploadFrame{at, core::base64Encode(*prepared), 0};
}

void cameraAgent::markPatrol(int64_t epoch, core::WallTime at,
                             const link::Record<link::Camera>& camera) {
  std::lock_guard lock(mu_);
  // Keeps one stamp per camera, replacing the previous one even if revision or epoch differ.
  lastPatrol_[camera.id] = patrolStamp{camera.revision, epoch, core::unixMillis(at)};
}

std::optional<patrolStamp> cameraAgent::lastPatrol(const std::string& cameraId) {
  std::lock_guard lock(mu_);
  auto it = lastPatrol_.find(cameraId);
  if (it == lastPatrol_.end()) return std::nullopt;
  return it->second;
}

void cameraAgent::noteMotion(const watchKey& key, core::WallTime at) {
  std::lock_guard lock(mu_);
  motion_[key] = at;
}

std::optional<core::WallTime> cameraAgent::motionAt(const watchKey& key) {
  std::lock_guard lock(mu_);
  // Motion noted under an earlier revision or epoch has a different key, so it is not found here.
  auto it = motion_.find(key);
  if (it == motion_.end()) return std::nullopt;
  return it->second;
}

void cameraAgent::runPatrol(const core::Context& ctx, bool /*startWatcher*/) { ctx.wait(); }

void cameraAgent::cleanup(const link::Sync& sync) {
  // The watch store's maintenance joins here, before the memory's, once the store exists.
  store_.cleanup(sync);
}

}  // namespace zederez::agent
