// The handlers of the workspace's commands: camera tests, live views and context frames, ONVIF
// discovery, local capture devices, and staging a camera source from an encrypted envelope.
//
//   commands::CommandTools tools{.media = &mediaCommands};
//   auto result = commands::execute(ctx, command, env, tools);   // compact JSON object or error
//
// Handlers run on the command runner's task, one at a time, and stop when `ctx` ends. Errors are
// the fixed camera errors (reported by their diagnostic codes) or the ones below.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_parts.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "link/records.h"
#include "media/discovery.h"

namespace zederez::media {
class Media;
class LiveViews;
class FrameSessions;
}  // namespace zederez::media

namespace zederez::commands {

extern const core::Error kCameraNotAssigned;     // "camera not assigned to this connector"
extern const core::Error kUnsupportedCommand;    // "unsupported command"
extern const core::Error kMissingConfigCommand;  // "missing configuration command ID"
extern const core::Error kInvalidPayload;        // "invalid command payload"
// Functions of the media manager that this build does not have (live view, frames over WebRTC).
extern const core::Error kLiveViewUnavailable;  // "live view not available in this build"

// A frame is "receiving" when it is younger than this.
inline constexpr core::Duration kFreshFrame = std::chrono::seconds(5);

// CommandMedia over the media manager. Live views need `views`, frames over WebRTC `frames`
// (either may be null: the command then fails with kLiveViewUnavailable); both take their
// lifetime from the context's `commandLifetimeKey`, else the context itself.
class MediaCommands final : public CommandMedia {
 public:
  explicit MediaCommands(media::Media& media, media::LiveViews* views = nullptr,
                         media::FrameSessions* frames = nullptr)
      : media_(media), views_(views), frames_(frames) {}
  std::pair<std::string, core::WallTime> FrameAfter(const std::string& cameraId,
                                                    core::WallTime after) override;
  core::Result<std::string> EditorFrame(const core::Context& ctx,
                                        const std::string& source) override;
  core::Result<std::vector<std::string>> localCameraInput(const core::Context& ctx,
                                                          const std::string& source) override;
  core::Result<std::string> View(const core::Context& ctx, const std::string& cameraId,
                                 const std::string& sdp) override;
  core::Result<std::string> frameAnswer(const core::Context& ctx, const std::string& jpeg,
                                        const std::string& sdp) override;
  core::Result<std::vector<LocalCamera>> LocalCameras(const core::Context& ctx) override;

 private:
  media::Media& media_;
  media::LiveViews* views_;
  media::FrameSessions* frames_;
};

// The outside operations the handlers use; tests replace them.
struct CommandTools {
  CommandMedia* media = nullptr;  // null: every media command fails with "camera media ..."
  // ONVIF profile resolution (media::resolveONVIFProfile).
  std::function<core::Result<std::string>(const core::Context&, const std::string& service,
                                          const std::string& user, const std::string& password,
                                          const std::string& choice)>
      resolveONVIF;
  // Trust on first use of a camera certificate (media::pinCameraCertificate).
  std::function<core::Result<std::string>(const core::Context&, const std::string& source)>
      pinCertificate;
  // WS-Discovery (media::discover).
  std::function<std::vector<media::Discovered>(const core::Context&)> discover;
  // CAMERAS_MOCK: context frames of idle cameras come from the test pattern.
  bool mock = false;
};

// The real operations of this build (media may still be null).
CommandTools defaultCommandTools(CommandMedia* media, bool mock);

// Runs one command (every type but "chat-connect", which the run loop handles itself) and returns
// its result table as compact JSON. The camera named by the payload's `cameraId` must be in the
// snapshot's `cameras` (or, for "test", "configure" and "context-frame", its `editorCameras`,
// which win) else kCameraNotAssigned; an unknown type is kUnsupportedCommand.
core::Result<std::string> execute(const core::Context& ctx,
                                  const link::Record<link::Command>& command,
                                  const CommandEnvironment& env, const CommandTools& tools);

// Stages `source` for `camera` under "prepared:<camera id>:<commandId>" in the vault. A source
// other than the camera's current one must first deliver a frame (EditorFrame). A failed save
// leaves the vault's table as it was. Result {"configured":true,"commandId":...}.
core::Result<std::string> stageCameraSource(const core::Context& ctx, const std::string& commandId,
                                            const link::Record<link::Camera>& camera,
                                            const std::string& source, CommandMedia& media,
                                            link::Vault& vault);

}  // namespace zederez::commands
