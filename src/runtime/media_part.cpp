/*
 * Puts the relay and the camera streams behind the interface the run loop works with.
 * startMediaPart starts the relay, fills in the decoder options and hands both to MediaPart, which
 * passes stream calls on to media_. Beside that it keeps, under mu_, the source each camera was
 * last started from, which the run loop compares with newly staged ones. The lock is taken after
 * the media call has returned, so a slow stream start does not block streamSources.
 */
#include "runtime/media_part.h"

namespace zederez::runtime {

media::CameraRecord cameraRecord(const link::Record<link::Camera>& camera) {
  media::CameraRecord r;
  r.id = camera.id;
  r.revision = camera.revision;
  r.integration = camera.data.integration;
  r.source = camera.data.source;
  r.enabled = camera.data.enabled;
  r.observation.DurationSeconds = camera.data.observation.durationSeconds;
  r.observation.FPS = camera.data.observation.fps;
  r.observation.MaxEdge = camera.data.observation.maxEdge;
  return r;
}

namespace {

std::unique_ptr<media::Media> newMedia(media::MediaRelay* relay, media::MediaOptions options) {
  options.relay = relay;
  return std::make_unique<media::Media>(std::move(options));
}

std::unique_ptr<media::LiveViews> newLiveViews(media::MediaRelay* relay) {
  if (!relay) return nullptr;
  return std::make_unique<media::LiveViews>(media::kRelayWHEPOrigin, relay->streamPassword());
}

}  // namespace

// Members initialize in declaration order, so relay_ already owns the relay when the streams and
// live views borrow its raw pointer.
MediaPart::MediaPart(std::unique_ptr<media::MediaRelay> relay, media::MediaOptions options)
    : relay_(std::move(relay)),
      media_(newMedia(relay_.get(), std::move(options))),
      views_(newLiveViews(relay_.get())),
      commands_(*media_, views_.get(), &frames_) {
  if (relay_) {
    // The callback keeps a bare pointer to media_, so the destructor has to unregister it before
    // the streams go.
    relay_->onReplacementReady(
        [m = media_.get()](const core::Context& ctx) { m->RestoreRelayPaths(ctx); });
  }
}

MediaPart::~MediaPart() {
  if (relay_) relay_->onReplacementReady(nullptr);  // waits for a restore in progress
  media_.reset();
}

core::Error MediaPart::Ensure(const core::Context& ctx, const link::Record<link::Camera>& camera,
                              const std::string& source) {
  core::Error err = media_->Ensure(ctx, cameraRecord(camera), source);
  // Noted only on success; a later success for the same camera overwrites the entry.
  if (err.ok()) {
    core::MutexLock lock(mu_);
    sources_[camera.id] = source;
  }
  return err;
}

void MediaPart::Reconcile(const std::set<std::string>& cameraIds) {
  media_->Reconcile(cameraIds);
  core::MutexLock lock(mu_);
  std::erase_if(sources_, [&](const auto& kv) { return !cameraIds.count(kv.first); });
}

void MediaPart::ForgetCamera(const std::string& cameraId) {
  media_->ForgetCamera(cameraId);
  core::MutexLock lock(mu_);
  sources_.erase(cameraId);
}

std::map<std::string, std::string> MediaPart::streamSources() {
  core::MutexLock lock(mu_);
  return sources_;
}

core::WallTime MediaPart::FrameTime(const std::string& cameraId) {
  return media_->FrameTime(cameraId);
}

void MediaPart::waitStopped() {
  if (relay_) relay_->waitStopped();
}

core::Result<std::unique_ptr<MediaManager>> startMediaPart(
    const core::Context& ctx, const std::string& dataDir,
    std::shared_ptr<const media::LocalCameraDevices> devices) {
  auto relay = ZTRY(media::startMedia(ctx, dataDir));
  media::MediaOptions options = media::mediaOptionsFromEnvironment();
  // Must be read before relay is moved into MediaPart below.
  options.ffmpeg = relay->ffmpeg();
  if (devices) media::attachLocalCameras(options, std::move(devices));
  return std::unique_ptr<MediaManager>(
      std::make_unique<MediaPart>(std::move(relay), std::move(options)));
}

}  // namespace zederez::runtime
