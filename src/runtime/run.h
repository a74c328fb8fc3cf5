// One run-loop attempt: load the configuration, open the vault, pair when needed, start media,
// the Agent and the command runner, then sync with the workspace every 10 seconds and apply each
// reply until the context ends (ok) or something needs a fresh attempt (an error).
//
//   runtime::RunConfig cfg{.envFile = env, .dataDir = dir};
//   core::Error err = runtime::run(ctx, cfg);
//
// The foreground mode and the service supervisor call `runZederez` (runtime/zederez.h).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "link/cloud.h"
#include "link/records.h"
#include "runtime/run_parts.h"

namespace zederez::link {
class RefusalCounter;
class Sealer;
}  // namespace zederez::link

namespace zederez::runtime {

inline constexpr core::Duration kSyncInterval = std::chrono::seconds(10);
inline constexpr core::Duration kHousekeepingInterval = std::chrono::seconds(60);
inline constexpr core::Duration kLoopTick = std::chrono::seconds(1);
inline constexpr core::Duration kCloudTimeout = std::chrono::seconds(35);
inline constexpr int64_t kStaleFrameMs = 30000;

// Status texts reported as `status`.
inline constexpr const char* kStatusOnline = "online";
inline constexpr const char* kStatusMockCamera = "test camera needs RTSP configuration";
inline constexpr const char* kStatusCredentials = "camera credentials needed";
inline constexpr const char* kStatusUnavailable = "camera connection unavailable";

extern const core::Error
    kOriginRefused;  // "API_ORIGIN must be HTTPS (or localhost in development)"

struct RunConfig {
  std::string envFile;  // loaded into the environment first; none when empty
  std::string dataDir;
  RunParts parts;
  ViewModel* view = nullptr;                            // none: nothing shown
  std::function<void(const std::string&)> pairingHook;  // the desktop's, once per pairing code
  std::FILE* pairingOut = nullptr;                      // where the pairing text goes (stdout)
  link::Sealer* sealer = nullptr;                       // required
  link::RefusalCounter* refusals = nullptr;             // the process-wide one when null
  link::HttpTransport transport;                        // core::httpDo when empty
  std::string locale;                                   // "pl" or "en"
  // Throttled failure log ("stage: code"); the process-wide one when empty.
  std::function<void(std::string_view stage, const core::Error& err)> logFailure;
};

// One attempt; see the file comment. Waits and timers use `ctx`'s clock.
core::Error run(const core::Context& ctx, const RunConfig& cfg);

// True for an `https` address with a host, or `http` on host `localhost` or `127.0.0.1`.
bool acceptableOrigin(std::string_view origin);

// One entry per enabled camera of `cameras`, in order: frame time from the media manager and the
// agent's patrol stamp when it was made for the camera's current revision. Local clock.
std::vector<link::CameraHealth> cameraHealth(const std::vector<link::Record<link::Camera>>& cameras,
                                             MediaManager& media, CameraAgent* agent);

// Observation settings of a camera the Agent watches: unset (0 s) becomes 20 s, 1 fps, 640 px,
// then the rate is raised to at least 2 frames per second.
link::ObservationSettings agentObservation(link::ObservationSettings s);

}  // namespace zederez::runtime
