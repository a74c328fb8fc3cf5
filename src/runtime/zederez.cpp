#include "runtime/zederez.h"

#include "commands/command_runner.h"
#include "commands/commands.h"
#include "diagnostics/flag_env.h"
#include "link/vault.h"
#include "media/local_camera.h"
#include "models/local_models.h"
#include "models/local_models_files.h"
#include "platform/locale.h"
#include "platform/service_manager.h"
#include "runtime/agent_part.h"
#include "runtime/camera_agent_part.h"
#include "runtime/media_part.h"
#include "runtime/run.h"
#include "vision/camera_context.h"
#include "vision/face_detect.h"

namespace zederez::runtime {

core::Error runZederez(const core::Context& ctx, const std::string& envFile,
                       const std::string& dataDir) {
  RunConfig cfg;
  cfg.envFile = envFile;
  cfg.dataDir = dataDir;
  cfg.sealer = &link::defaultSealer();
  cfg.locale = platform::zederezLocale();
  cfg.parts.startMedia = [](const core::Context& c, const std::string& dir) {
    // Cameras attached to this computer: the kernel's V4L2 capture devices.
    return startMediaPart(c, dir, std::make_shared<media::LocalCameraDevices>());
  };
  cfg.parts.makeAgent = makeAgentPart;
  cfg.parts.newCommandRunner = commands::newCommandRunner;
  cfg.parts.execute = [](const core::Context& c, const link::Record<link::Command>& cmd,
                         const commands::CommandEnvironment& env) {
    // Read per command: the attempt's configuration file may set it.
    const bool mock = diagnostics::flagEnv("CAMERAS_MOCK");
    return commands::execute(c, cmd, env, commands::defaultCommandTools(env.media, mock));
  };
  cfg.parts.pruneSnapshots = [](const std::string& dir) { vision::pruneSnapshots(dir); };
  AgentHardwarePart hardware(dataDir);
  cfg.parts.localModels = &hardware;
  return run(ctx, cfg);
}

Entry zederezEntry(std::string executable) {
  // Every frame that asks for face blurring goes through the embedded detector from here on.
  vision::installFaceBlurring();
  Entry entry;
  entry.run = [](const core::Context& ctx, const std::string& envFile, const std::string& dir) {
    // A damaged local model catalog stops the process before a run starts anything.
    (void)models::localModelCatalog();
    return runZederez(ctx, envFile, dir);
  };
  // The desktop launcher is not part of this build yet.
  entry.runDesktop = [](const std::string&, const std::string&, bool) {
    return core::Error::New("desktop launcher not built in this version");
  };
  entry.closeLocalModels = models::closeZederezLocalModels;
  entry.approveLocalModels = models::approveLocalModels;
  entry.newServiceManager = [] { return platform::newSystemdServiceManager({}); };
  entry.executable = std::move(executable);
  return entry;
}

}  // namespace zederez::runtime
