// The seams between the run loop and the command handlers: what a handler may use of the media
// manager and the attempt, and the command runner as the run loop drives it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "link/records.h"

namespace zederez::link {
class Vault;
}  // namespace zederez::link

namespace zederez::commands {

struct LocalCamera {
  std::string id;
  std::string name;
};

// What the handlers need of the media manager. Implementations may be called from the command
// runner's task while the run loop uses the same manager.
class CommandMedia {
 public:
  virtual ~CommandMedia() = default;
  // A private copy of the newest frame and its time when later than `after`; otherwise no bytes.
  virtual std::pair<std::string, core::WallTime> FrameAfter(const std::string& cameraId,
                                                            core::WallTime after) = 0;
  // One JPEG from a source that need not be running.
  virtual core::Result<std::string> EditorFrame(const core::Context& ctx,
                                                const std::string& source) = 0;
  // The ffmpeg input of a capture device source ("device-camera:..."); the local-camera error
  // when there is no such device.
  virtual core::Result<std::vector<std::string>> localCameraInput(const core::Context& ctx,
                                                                  const std::string& source) = 0;
  // The answer table (JSON object) of a live view of the camera for a WebRTC offer.
  virtual core::Result<std::string> View(const core::Context& ctx, const std::string& cameraId,
                                         const std::string& sdp) = 0;
  // The answer table (JSON object) of one frame sent over a WebRTC data channel.
  virtual core::Result<std::string> frameAnswer(const core::Context& ctx, const std::string& jpeg,
                                                const std::string& sdp) = 0;
  virtual core::Result<std::vector<LocalCamera>> LocalCameras(const core::Context& ctx) = 0;
};

// What a command handler may use of the attempt.
struct CommandEnvironment {
  CommandMedia* media = nullptr;  // null when the attempt has no media manager
  link::Vault* vault = nullptr;
  std::string dataDir;
  const link::Sync* snapshot =
      nullptr;  // the accepted link::Sync when the command was first listed
};

// Runs one command; the result is a JSON object (compact text).
using CommandExecutor = std::function<core::Result<std::string>(
    const core::Context& ctx, const link::Record<link::Command>& command,
    const link::Sync& snapshot)>;
// Posts one acknowledgement table (compact JSON) to `device/commands/result`.
using CommandAck = std::function<core::Error(const core::Context& ctx, const std::string& ack)>;
// The handlers of the workspace's commands.
using ExecuteCommand = std::function<core::Result<std::string>(
    const core::Context& ctx, const link::Record<link::Command>& command,
    const CommandEnvironment& env)>;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Hands over the accepted Sync; returns at once.
  virtual void Submit(const link::Sync& sync) = 0;
  // Cancels the runner and waits until its task has ended.
  virtual void Close() = 0;
};
using NewCommandRunner = std::function<std::unique_ptr<CommandRunner>(
    const core::Context& ctx, CommandExecutor execute, CommandAck ack)>;

}  // namespace zederez::commands
