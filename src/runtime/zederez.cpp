#include "runtime/zederez.h"

#include "commands/command_runner.h"
#include "commands/commands.h"
#include "desktop/desktop.h"
#include "desktop/launcher.h"
#include "diagnostics/flag_env.h"
#include "link/vault.h"
#include "media/local_camera.h"
#include "models/local_models.h"
#include "models/local_models_files.h"
#include "platform/locale.h"
#include "platform/service_manager.h"
#include "runtime/agent_part.h"
#include "runtime/camera_agent_part.h"
#include "runtime/dotenv.h"
#include "runtime/media_part.h"
#include "runtime/run.h"
#include "vision/camera_context.h"
#include "vision/face_detect.h"

namespace zederez::runtime {

namespace {

// The run loop's view of the desktop's model.
class desktopView final : public ViewModel {
 public:
  explicit desktopView(desktop::zederezModel& model) : model_(model) {}
  void set(const std::string& state, const std::string& detail) override {
    model_.set(state, detail);
  }
  void monitoring(bool on) override { model_.monitoring(on); }

 private:
  desktop::zederezModel& model_;
};

// One attempt with this build's parts; progress shown on `view` (none when null) and each
// pairing address handed to `pairingHook`.
core::Error runShown(const core::Context& ctx, const std::string& envFile,
                     const std::string& dataDir, ViewModel* view,
                     std::function<void(const std::string&)> pairingHook) {
  RunConfig cfg;
  cfg.envFile = envFile;
  cfg.dataDir = dataDir;
  cfg.view = view;
  cfg.pairingHook = std::move(pairingHook);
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

}  // namespace

core::Error runZederez(const core::Context& ctx, const std::string& envFile,
                       const std::string& dataDir) {
  return runShown(ctx, envFile, dataDir, nullptr, nullptr);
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
  entry.runDesktop = [executable](const std::string& env, const std::string& data, bool stop) {
    desktop::desktopParts parts;
    parts.attempt = [](const core::Context& ctx, const std::string& envFile, const std::string& dir,
                       desktop::zederezModel& model,
                       const std::function<void(const std::string&)>& pairingHook) {
      (void)models::localModelCatalog();
      desktopView view(model);
      return runShown(ctx, envFile, dir, &view, pairingHook);
    };
    parts.readConfiguration = readConfiguration;
    parts.executable = executable;
    return desktop::runDesktop(env, data, stop, parts);
  };
  entry.closeLocalModels = models::closeZederezLocalModels;
  entry.approveLocalModels = models::approveLocalModels;
  entry.newServiceManager = [] { return platform::newSystemdServiceManager({}); };
  entry.executable = std::move(executable);
  return entry;
}

}  // namespace zederez::runtime
