// The composition root of a run attempt: the parts this build has, handed to the run loop.
// Each subsystem that the run loop drives through an interface is plugged in here, and only here.
#include <optional>

#include "link/command_runner.h"
#include "link/commands.h"
#include "runtime/flag_env.h"
#include "runtime/media_part.h"
#include "runtime/run.h"
#include "vision/camera_context.h"

namespace zederez::runtime {

core::Error runZederez(const core::Context& ctx, const std::string& envFile,
                       const std::string& dataDir) {
  RunConfig cfg;
  cfg.envFile = envFile;
  cfg.dataDir = dataDir;
  cfg.parts.startMedia = startMediaPart;
  cfg.parts.newCommandRunner = link::newCommandRunner;
  cfg.parts.execute = [](const core::Context& c, const link::Record<link::Command>& cmd,
                         const CommandEnvironment& env) {
    std::optional<link::MediaCommands> media;
    if (auto* part = dynamic_cast<MediaPart*>(env.media)) media.emplace(part->media());
    return link::execute(
        c, cmd, env, link::defaultCommandTools(media ? &*media : nullptr, flagEnv("CAMERAS_MOCK")));
  };
  cfg.parts.pruneSnapshots = [](const std::string& dir) { vision::pruneSnapshots(dir); };
  return run(ctx, cfg);
}

}  // namespace zederez::runtime
