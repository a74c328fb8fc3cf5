// The media manager: one decoding stream per enabled camera, each keeping only its newest JPEG,
// and the single-frame grab for cameras that are not running.
//
//   media::Media m({.ffmpeg = media::ffmpegProgram()});
//   ZCHECK(m.Ensure(runCtx, camera, source));      // every sync, for each enabled camera
//   m.Reconcile({"cam-1", "cam-2"});                // stop everything else
//   auto [jpeg, at] = m.FrameAfter("cam-1", seen);  // a private copy, or no bytes
//
// Relayed sources (RTSP, RTSPS, the test pattern) need a `RelayControl`; without one their
// `Ensure` fails with kRelayUnavailable. All methods may be called from any task.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "media/input_source.h"
#include "media/local_camera.h"
#include "media/media_decode.h"
#include "media/observation_settings.h"
#include "platform/video_tools.h"

namespace zederez::media {

extern const core::Error kIntegrationUnavailable;  // "Camera integration is not available"
extern const core::Error kRelayUnavailable;        // "media relay unavailable"

// What the media manager needs to know of a camera record.
struct CameraRecord {
  std::string id;
  int64_t revision = 0;
  std::string integration;  // "" or "custom" are handled
  std::string source;       // the source kind chosen in the workspace ("device", "mock", ...)
  bool enabled = false;
  ObservationSettings observation;
};

// The relay's control API and reader addresses, provided by the relay side.
class RelayControl {
 public:
  virtual ~RelayControl() = default;
  // One control request ("GET", "/v3/config/paths/get/cam"); `body` is JSON or none.
  virtual core::Error api(const core::Context& ctx, const std::string& method,
                          const std::string& path, const std::optional<std::string>& body) = 0;
  // The RTSP address readers and the publisher use for a path.
  virtual std::string relayURL(const std::string& path) const = 0;
  // Publishes the test pattern into `url` until `streamCtx` ends (the stream of a "mock"
  // camera); joined by the relay side before the relay goes away.
  virtual void startTestPublisher(const core::Context& streamCtx, const std::string& url) = 0;
};

// The agent's last patrol of a camera (read under the agent's lock by the implementation).
struct PatrolStamp {
  int64_t revision = 0;
  core::WallTime at{};
  int64_t epoch = 0;
};
class PatrolStamps {
 public:
  virtual ~PatrolStamps() = default;
  virtual std::optional<PatrolStamp> lastPatrol(const std::string& cameraId) const = 0;
};

// Health of one enabled camera, times in local Unix milliseconds (0 when none).
struct CameraHealth {
  int64_t agentPatrolAt = 0;
  int64_t agentEpoch = 0;
  int64_t contextRevision = 0;
  std::string cameraId;
  int64_t lastFrame = 0;
  std::string error;
};

struct MediaOptions {
  std::string ffmpeg = "ffmpeg";  // see ffmpegProgram()
  RelayControl* relay = nullptr;  // not owned; outlives the Media
  std::string hwaccel;            // FFMPEG_HWACCEL
  std::string os = "linux";
  bool renderNode = false;  // /dev/dri/renderD128 exists
  // The ffmpeg input of a capture device ("device-camera:..."), and the listing of the devices;
  // null: such cameras are unavailable. See attachLocalCameras().
  std::function<core::Result<std::vector<std::string>>(const core::Context&, const std::string&)>
      localCameraInput;
  std::function<core::Result<std::vector<LocalCamera>>(const core::Context&)> localCameras;
};

// FFMPEG_PATH, else "ffmpeg" (not looked up; platform::ffmpegExecutable() does that).
using platform::ffmpegProgram;
// Options from the environment: platform::ffmpegExecutable() (or the unresolved name),
// FFMPEG_HWACCEL, this system and its render node.
MediaOptions mediaOptionsFromEnvironment();

class Media final : public LocalCameraInputs {
 public:
  explicit Media(MediaOptions options);
  // Stops every stream and joins its tasks.
  ~Media() override;
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;

  // Makes sure the camera's stream runs from `source` with its settings. `ctx` is the run
  // context: the stream lives under a child of it until cancelled or replaced.
  core::Error Ensure(const core::Context& ctx, const CameraRecord& camera,
                     const std::string& source);
  // Stops and removes every stream whose id is not in `ids`.
  void Reconcile(const std::set<std::string>& ids);
  // Stops and removes one camera's stream.
  void ForgetCamera(const std::string& id);
  // Adds the relay path of every running relayed stream that the relay does not have (a
  // replacement relay after a crash starts with none); the decoders keep reading and resume as
  // soon as their path is back. Failures are left to the next `Ensure`.
  void RestoreRelayPaths(const core::Context& ctx);

  // A private copy of the newest frame and its time when strictly later than `after`;
  // otherwise no bytes and the newest frame's time (zero without stream or frame).
  std::pair<std::string, core::WallTime> FrameAfter(const std::string& id,
                                                    core::WallTime after) const;
  std::pair<std::string, core::WallTime> Frame(const std::string& id) const;
  core::WallTime FrameTime(const std::string& id) const;
  // "software" or the hardware decoder of the newest frame; "" without one.
  std::string FrameDecoder(const std::string& id) const;
  // One entry per enabled camera, in order. `agent` may be null.
  std::vector<CameraHealth> cameraHealth(const std::vector<CameraRecord>& cameras,
                                         const PatrolStamps* agent) const;

  // One JPEG from a source that need not be running (15-second limit, software decoding). A
  // capture device that a stream reads is busy: kLocalCameraUnavailable.
  core::Result<std::string> EditorFrame(const core::Context& ctx, const std::string& source);

  core::Result<std::vector<std::string>> localCameraInput(const core::Context& ctx,
                                                          const std::string& source) override;
  // The capture devices of this computer; kLocalCameraUnavailable without a listing hook.
  core::Result<std::vector<LocalCamera>> LocalCameras(const core::Context& ctx);

 private:
  void removeLocked(const std::string& id);

  MediaOptions options_;
  DecodeEnv env_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;  // guarded by mu_
};

}  // namespace zederez::media
