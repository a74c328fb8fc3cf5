// The run loop's media manager: the relay (started once per attempt) and the streams of
// `media::Media` behind the run loop's `MediaManager` interface.
//
//   cfg.parts.startMedia = [](auto& ctx, auto& dir) { return runtime::startMediaPart(ctx, dir); };
#pragma once

#include <map>
#include <memory>
#include <string>

#include "commands/commands.h"
#include "core/thread_annotations.h"
#include "media/live_view.h"
#include "media/local_camera.h"
#include "media/media.h"
#include "media/relay_control.h"
#include "media/snapshot.h"
#include "runtime/run_parts.h"

namespace zederez::runtime {

// The media manager's view of a camera record.
media::CameraRecord cameraRecord(const link::Record<link::Camera>& camera);

class MediaPart final : public MediaManager {
 public:
  // Streams through `relay` (which may be null: relayed cameras are then refused) with `options`
  // (its `relay` member is replaced).
  MediaPart(std::unique_ptr<media::MediaRelay> relay, media::MediaOptions options);
  // Stops every stream, then the relay, and joins their tasks.
  ~MediaPart() override;

  core::Error Ensure(const core::Context& ctx, const link::Record<link::Camera>& camera,
                     const std::string& source) override;
  void Reconcile(const std::set<std::string>& cameraIds) override;
  void ForgetCamera(const std::string& cameraId) override;
  // Sources of the streams started through this object. A stream that an `Ensure` failure may
  // have ended stays listed: dropping a listed stream that is gone does nothing.
  std::map<std::string, std::string> streamSources() override;
  core::WallTime FrameTime(const std::string& cameraId) override;
  void waitStopped() override;
  commands::CommandMedia* commandMedia() override { return &commands_; }

  media::Media& media() { return *media_; }
  media::MediaRelay* relay() { return relay_.get(); }

 private:
  std::unique_ptr<media::MediaRelay> relay_;  // outlives media_
  std::unique_ptr<media::Media> media_;
  std::unique_ptr<media::LiveViews> views_;  // its DELETEs go to relay_; null without one
  media::FrameSessions frames_;
  commands::MediaCommands commands_;  // over *media_, views_ and frames_
  core::Mutex mu_;
  std::map<std::string, std::string> sources_ ZEDEREZ_GUARDED_BY(mu_);
};

// `StartMedia` of this build: `media::startMedia` for the data directory, then the streams with
// the environment's decoder options, the relay's ffmpeg and `devices` as the capture devices
// (none: device cameras are unavailable).
core::Result<std::unique_ptr<MediaManager>> startMediaPart(
    const core::Context& ctx, const std::string& dataDir,
    std::shared_ptr<const media::LocalCameraDevices> devices = nullptr);

}  // namespace zederez::runtime
