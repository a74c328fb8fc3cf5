// The desktop launcher: one Zederez per user's data directory, its log in a bounded file, the
// media tools checked, a control socket through which `-stop` asks it to quit, the Zederez task
// retried for ever with texts the user can read, and the status-bar menu. A second launch only
// opens the workspace page; a start-up failure is shown in an alert with a diagnostic code.
//
//   desktop::desktopParts parts{.attempt = ..., .readConfiguration = ..., .executable = exe};
//   core::Error err = desktop::runDesktop(env, data, stop, parts);
//
// Linux locations: data in $XDG_DATA_HOME/corvanta/zederez (~/.local/share/corvanta/zederez),
// the configuration file in the resources folder (PREFIX/share/zederez, or the executable's
// folder in a build tree), the relay in PREFIX/libexec/zederez (or beside the executable).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "desktop/desktop.h"
#include "platform/alerts.h"

namespace zederez::desktop {

inline constexpr const char* kLockFile = "zederez.lock";
inline constexpr const char* kStopSocket = "stop.sock";
inline constexpr const char* kLogFile = "connector.log";
inline constexpr off_t kLogLimit = 2 << 20;
inline constexpr const char* kSupportContact = "support@corvanta.com";

// The stages of start-up, in order.
inline constexpr const char* kStageData = "Open local Zederez data";
inline constexpr const char* kStageTools = "Check bundled media tools";
inline constexpr const char* kStageConfiguration = "Read Zederez configuration";
inline constexpr const char* kStageSocket = "Create the local control socket";

// A start-up failure: the stage and its cause; text "stage: cause".
struct desktopStartupError {
  std::string stage;
};
core::Error startupError(std::string_view stage, const core::Error& cause);
// The alert's message for a failed start-up (the innermost stage, or "Open Zederez").
std::string startupMessage(const core::Error& err);

inline constexpr const char* kStartupAlertHeader = "Corvanta Zederez could not start";
// The local AI question.
platform::Alert localModelsQuestion();

// Where things are for one launch.
struct desktopLocations {
  std::string resources;
  std::string envFile;
  std::string dataDir;
};
// The launch's locations: the defaults ".env.local" and ".data" replaced by the desktop's own,
// the data directory made absolute.
core::Result<desktopLocations> locateDesktop(const std::string& env, const std::string& data,
                                             const std::string& executable);
// $XDG_DATA_HOME/corvanta/zederez, else ~/.local/share/corvanta/zederez.
core::Result<std::string> desktopDataDir();

// The media tools for this launch (FFMPEG_PATH / MEDIAMTX_PATH when set; else ffmpeg from the
// search path and the relay of the installation or build tree), each checked to be an executable
// regular file and exported in its variable.
core::Error checkMediaTools(const std::string& executable);

// Asks the running Zederez of `dataDir` to stop and returns once it has (the other side closes).
core::Error stopRunning(const std::string& dataDir);

// The retry text and wait after an attempt that failed while the launcher was running.
struct retryState {
  std::string text;
  core::Duration wait{0};
};
retryState desktopRetryState(const core::Error& err);

// Runs `xdg-open` with `address` when it is safe; no effect otherwise.
void openZederezURL(const std::string& address);

// What the composition root hands the launcher.
struct desktopParts {
  // One run-loop attempt that shows its progress on `model` and calls `pairingHook` with each
  // new pairing address.
  std::function<core::Error(const core::Context& ctx, const std::string& env,
                            const std::string& data, zederezModel& model,
                            const std::function<void(const std::string&)>& pairingHook)>
      attempt;
  // Reads the configuration file without touching the environment.
  std::function<core::Result<std::map<std::string, std::string>>(const std::string& path)>
      readConfiguration;
  std::string executable;  // this program's absolute path
  // Test seams; the real ones when empty.
  std::function<std::unique_ptr<platform::Alerts>()> newAlerts;
  std::function<void(const std::string&)> openURL;  // openZederezURL
};

// The entry point's desktop mode. A start-up failure is shown in the alert and
// counts as success, unless ZEDEREZ_NO_STARTUP_ALERT is exactly "true" (then it is returned);
// with `stop` the result is returned as it is.
core::Error runDesktop(const std::string& env, const std::string& data, bool stop,
                       const desktopParts& parts);

}  // namespace zederez::desktop
