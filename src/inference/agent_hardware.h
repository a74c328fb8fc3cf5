// Preparation of the local Agent: disk check, the two model files with progress, the GPU backend
// the hardware supports, runtime installation, start and one probe image; the workspace's
// hardware mode with its fallback and issue codes; the hardware report of every sync; the choice
// of the runtime's GPU device.
//
//   core::Error err = inference::prepareAgent(*lm, ctx, "auto");   // patrol, in its own task
//   link::agentHardwareReport r = inference::hardwareReport(*lm, agentState);
//
// Preparation holds runtimeMu exclusively from start to end: it waits for requests in flight,
// and requests arriving meanwhile fail fast with "Agent hardware is unavailable".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "inference/inference.h"
#include "link/records.h"
#include "models/local_models.h"

namespace zederez::inference {

extern const core::Error kInsufficientAgentSpace;   // "insufficient space for camera Agent"
extern const core::Error kNoSupportedGPU;           // "no supported GPU"
extern const core::Error kUnknownHardwareMode;      // "unknown Agent hardware mode"
extern const core::Error kRequestedGPUUnavailable;  // "requested GPU unavailable in model runtime"

// Disk margin kept beyond the missing model bytes.
inline constexpr int64_t kAgentDiskMargin = int64_t{256} << 20;

// What preparation reads from the computer; tests replace parts of it. The nvidia-smi program is
// the instance's (models::localModels::setNvidiaProgramForTest).
struct agentPrepareEnv {
  // Free bytes of the file system holding a path (0: not measurable, the check is skipped).
  std::function<int64_t(const std::string& path)> diskFree;
  // Time limit of one backend's start and probe.
  core::Duration attemptLimit = std::chrono::seconds(90);
  // Called after each change of the stored download progress (tests watch it rise).
  std::function<void()> onProgress;
};

// The outcome of the hardware-mode rules: the issue code for the workspace and the error.
struct hardwareOutcome {
  std::string issue;
  core::Error err;
};
using agentAttempt = std::function<core::Error(const std::string& backend)>;

// Applies `mode` ("auto", "cpu" or "gpu") with `gpuBackend` ("cuda", "metal" or empty for none)
// through `attempt`: "auto" falls back from the GPU to the CPU and reports "gpu_failed" then.
hardwareOutcome tryAgentHardware(const core::Context& ctx, const std::string& mode,
                                 const std::string& gpuBackend, const agentAttempt& attempt);

// The GPU backend this computer supports: "cuda" for an NVIDIA GPU when the catalog has the build
// target's CUDA build, else empty.
std::string agentGPUBackend(const models::localHardware& hw);

// The generated probe picture: 640x360, a fixed colour pattern, JPEG quality 90, stamped now.
core::Result<UploadFrame> agentProbeFrame(const core::Clock& clock = core::systemClock());

// One whole preparation in `mode`. Records appliedMode, hardwareIssue, agentDownload,
// agentBackend and activeProcess on the instance; on any failure inference stays blocked and the
// runtime is stopped. A cancelled preparation records no issue.
core::Error prepareAgent(models::localModels& lm, const core::Context& ctx, const std::string& mode,
                         const agentPrepareEnv& env = {});

// The report sent with every sync; `agentState` is the camera agent's state text.
link::agentHardwareReport hardwareReport(models::localModels& lm, const std::string& agentState);

// The runtime's --device for `backend`: none for "cpu"; otherwise the first device that the
// program lists (run with "--list-devices" in its own folder, 10-second limit) whose lower-cased
// name begins with "cuda" (or "mtl"/"metal" for "metal"). None: kRequestedGPUUnavailable.
core::Result<std::string> agentDevice(const core::Context& ctx, const std::string& program,
                                      const std::string& backend);
// The device name of a --list-devices listing (the parsing step of agentDevice).
core::Result<std::string> agentDeviceFromList(std::string_view listing, const std::string& backend);

}  // namespace zederez::inference
