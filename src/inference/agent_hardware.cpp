/*
 * Brings the local camera Agent up on a GPU or the CPU and reports the result. prepareAgent()
 * blocks inference, takes the runtime lock, fetches the two model files, then lets
 * tryAgentHardware() choose which backends to attempt. Each attempt installs a runtime, starts it
 * and asks it about a generated image, so a backend counts as working only once it has answered.
 * The outcome goes into the shared preparation state, which hardwareReport() reads later.
 */
#include "inference/agent_hardware.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "core/encoding.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "inference/camera_agent_model.h"
#include "inference/instructions.h"
#include "models/local_models_files.h"
#include "models/local_models_host.h"
#include "vision/image.h"

namespace zederez::inference {

using core::Error;
using core::Result;
using namespace std::chrono_literals;

const Error kInsufficientAgentSpace = Error::New("insufficient space for camera Agent");
const Error kNoSupportedGPU = Error::New("no supported GPU");
const Error kUnknownHardwareMode = Error::New("unknown Agent hardware mode");
const Error kRequestedGPUUnavailable = Error::New("requested GPU unavailable in model runtime");

namespace {

bool hasCudaBuild() {
  return models::localModelCatalog().runtime.count(models::localPlatformKey("cuda")) > 0;
}

// A default-constructed future is not valid and counts as not running; the zero wait polls without
// blocking.
bool stillRunning(const std::shared_future<void>& end) {
  return end.valid() && end.wait_for(0s) != std::future_status::ready;
}

}  // namespace

// The issue and the error are separate results. With "auto" and a failing GPU, a working CPU gives
// "gpu_failed" with an ok error, while a failing CPU gives "cpu_failed" with its own error. With
// "gpu" there is no fallback, so the GPU error is returned.
hardwareOutcome tryAgentHardware(const core::Context& ctx, const std::string& mode,
                                 const std::string& gpuBackend, const agentAttempt& attempt) {
  if (mode != "auto" && mode != "cpu" && mode != "gpu") return {"", kUnknownHardwareMode};
  if (mode == "gpu" && gpuBackend.empty()) return {"gpu_unavailable", kNoSupportedGPU};
  auto cpu = [&]() -> hardwareOutcome {
    if (Error e = attempt("cpu"); !e.ok()) return {"cpu_failed", e};
    return {};
  };
  if (mode == "cpu" || gpuBackend.empty()) return cpu();
  Error gpu = attempt(gpuBackend);
  if (gpu.ok()) return {};
  // After cancellation a CPU attempt would run under the same finished context, so it is not
  // tried.
  if (ctx.done() || mode == "gpu") return {"gpu_failed", gpu};
  hardwareOutcome fallback = cpu();
  if (!fallback.err.ok()) return fallback;
  return {"gpu_failed", {}};
}

// An empty result means no GPU attempt: "auto" goes straight to the CPU and "gpu" ends as
// "gpu_unavailable". An nvidia card alone is not enough; the catalog must also hold a cuda runtime
// for this platform.
std::string agentGPUBackend(const models::localHardware& hw) {
  // This build runs on Linux: Metal never occurs.
  if (hw.GPU == "nvidia" && hasCudaBuild()) return "cuda";
  return "";
}

Result<UploadFrame> agentProbeFrame(const core::Clock& clock) {
  constexpr int kWidth = 640, kHeight = 360;
  vision::RGBAImage img(vision::Rect{0, 0, kWidth, kHeight});
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = img.at(x, y);
      // Each channel has its own slope and wraps at 256, giving a repeatable pattern without a
      // camera. Pixel (100, 50) has red 850 % 256 = 82, green 650 % 256 = 138 and blue 550 % 256 =
      // 38.
      p[0] = static_cast<uint8_t>((7 * x + 3 * y) % 256);
      p[1] = static_cast<uint8_t>((x + 11 * y) % 256);
      p[2] = static_cast<uint8_t>((3 * x + 5 * y) % 256);
      p[3] = 255;
    }
  }
  std::string jpeg = ZTRY(vision::encodeJPEG(img, 90));
  return UploadFrame{.At = clock.now(), .JPEG = core::base64Encode(jpeg)};
}

Error prepareAgent(models::localModels& lm, const core::Context& parent, const std::string& mode,
                   const agentPrepareEnv& env) {
  // Named references, not a structured binding: clang 14 cannot capture bindings in lambdas.
  auto derived = core::withCancel(parent);
  const core::Context& ctx = derived.first;
  core::Cancel& cancel = derived.second;
  // Ties the work to the models' lifetime as well as to the parent. Declared after `derived`, so
  // it is destroyed before the cancel function it refers to.
  auto lifeSub = lm.lifetime().onDone([&cancel] { cancel(); });
  models::localProfile profile = agentProfile(lm);
  // Blocked before waiting for the exclusive lock: requests in flight finish, new ones fail at
  // once instead of queueing behind the preparation (or starving it of the lock).
  lm.updatePrepState([](models::localPrepState& s) { s.blockInference = true; });
  std::unique_lock exclusive(lm.runtimeMu());
  if (Error e = ctx.err(); !e.ok()) return e;

  // Set again under the lock, because another preparation that held it may have lifted the block
  // on success.
  lm.updatePrepState([&](models::localPrepState& s) {
    s.blockInference = true;
    s.hardwareIssue.clear();
    s.appliedMode = mode;
    s.needsSetup = false;
  });
  // Stands for failures in the catalog, directory, download and probe image steps, until a more
  // specific issue replaces it.
  std::string issue = "model_files";
  auto finish = [&](Error err) -> Error {
    if (!err.ok()) lm.stop();
    // A cancelled preparation records no issue, so the one cleared above stays empty.
    if (!ctx.done())
      lm.updatePrepState([&](models::localPrepState& s) { s.hardwareIssue = issue; });
    return err;
  };

  const models::localHardware hw = models::detectLocalHardware(lm.dir(), lm.nvidiaProgram());
  lm.recordHardware(hw);

  const auto& catalog = models::localModelCatalog();
  auto files = catalog.models.find(models::kLocalModelID);
  if (files == catalog.models.end() || files->second.size() < 2) {
    return finish(models::kUnknownLocalModel);
  }
  const std::vector<models::localArtifact>& artifacts = files->second;
  const std::string paths[2] = {profile.Model, profile.Projector};
  int64_t missing = 0, total = 0;
  for (size_t i = 0; i < 2; ++i) {
    missing +=
        models::localRemaining(paths[i], artifacts[i].url, artifacts[i].sha256, artifacts[i].size);
    total += artifacts[i].size;
  }
  const std::string modelDir = core::dirName(profile.Model);
  if (missing > 0) {
    const int64_t free = env.diskFree ? env.diskFree(modelDir) : models::localDiskFree(modelDir);
    // A reading of zero or less counts as unknown and lets the download go ahead. The margin
    // applies only when something is missing, so complete files need no spare space.
    if (free > 0 && free < missing + kAgentDiskMargin) {
      issue = "disk_space";
      return finish(kInsufficientAgentSpace);
    }
  }
  if (Error e = core::makeDirs(modelDir, core::kDirMode); !e.ok()) return finish(e);

  auto setProgress = [&](std::optional<double> fraction) {
    lm.updatePrepState([&](models::localPrepState& s) { s.agentDownload = fraction; });
    if (env.onProgress) env.onProgress();
  };
  Error downloaded;
  int64_t finished = 0;
  for (size_t i = 0; i < 2 && downloaded.ok(); ++i) {
    downloaded = models::downloadLocalArtifact(
        ctx, paths[i], artifacts[i].url, artifacts[i].sha256, artifacts[i].size, [&](int64_t done) {
          // Progress spans both files. With sizes 300 and 100, 50 into the second gives (300 + 50)
          // / 400 = 0.875.
          if (total > 0) setProgress(static_cast<double>(finished + done) / total);
        });
    finished += artifacts[i].size;
  }
  // Cleared before the result is checked, so a failed download leaves no stale fraction behind.
  setProgress(std::nullopt);
  if (!downloaded.ok()) return finish(downloaded);

  auto probe = agentProbeFrame(ctx.clock());
  if (!probe.ok()) return finish(probe.error());

  lm.setDeviceChooser(agentDevice);
  auto attempt = [&](const std::string& backend) -> Error {
    profile.Backend = backend;
    ZCHECK(lm.installRuntimeProgress(ctx, backend == "metal" ? "cpu" : backend));
    // The limit starts after the runtime install, so a slow install does not use it up. It covers
    // start and probe together, and each backend gets a fresh one.
    auto limited = core::withTimeout(ctx, env.attemptLimit);
    const core::Context& actx = limited.first;
    ZCHECK(lm.start(actx, profile));
    auto answer = requestAgentCompletion(lm, actx, kProbeInstruction, kProbeUserText, {*probe});
    if (!answer.ok()) {
      // Stops the process that gave no usable answer before another backend is tried.
      lm.stop();
      return answer.error();
    }
    // Kept with the backend so that hardwareReport() can tell whether this very process still
    // runs. The block is lifted only here, after the probe's answer; when no attempt succeeds,
    // this function leaves it set.
    const auto end = lm.processEnd();
    lm.updatePrepState([&](models::localPrepState& s) {
      s.agentBackend = backend;
      s.activeProcess = end;
      s.blockInference = false;
    });
    return {};
  };
  hardwareOutcome outcome = tryAgentHardware(ctx, mode, agentGPUBackend(hw), attempt);
  issue = outcome.issue;
  return finish(outcome.err);
}

link::agentHardwareReport hardwareReport(models::localModels& lm, const std::string& agentState) {
  const models::localPrepState prep = lm.prepState();
  link::agentHardwareReport r;
  r.appliedMode = prep.appliedMode;
  r.issue = prep.hardwareIssue;
  if (auto hw = lm.hardware()) {
    r.gpuAvailable = hw->GPU == "apple" || (hw->GPU == "nvidia" && hasCudaBuild());
    r.gpuName = hw->GPUName;
  }
  // Needs both the ready state and a live process, so a process that has ended is not reported as
  // active.
  if (agentState == "ready" && stillRunning(prep.activeProcess)) {
    r.active = prep.agentBackend == "cpu" ? "cpu" : "gpu";
  }
  return r;
}

// Takes the first fitting "name: description" line. "Available devices:" is skipped because its
// name holds a space, while "CUDA0: card" yields "CUDA0" for the cuda backend.
Result<std::string> agentDeviceFromList(std::string_view listing, const std::string& backend) {
  std::istringstream in{std::string(listing)};
  for (std::string line; std::getline(in, line);) {
    const std::string t = core::trim(line);
    const size_t colon = t.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    const std::string name = t.substr(0, colon);
    if (name.find_first_of(" \t") != std::string::npos) continue;
    if (core::trim(t.substr(colon + 1)).empty()) continue;
    // Lower case serves the comparison only; the name is returned as the program spelled it.
    const std::string lower = core::toLower(name);
    const bool fits = backend == "cuda"
                          ? lower.rfind("cuda", 0) == 0
                          : lower.rfind("mtl", 0) == 0 || lower.rfind("metal", 0) == 0;
    if (fits) return name;
  }
  return kRequestedGPUUnavailable;
}

Result<std::string> agentDevice(const core::Context& ctx, const std::string& program,
                                const std::string& backend) {
  // The CPU needs no device name, so the program is not run.
  if (backend == "cpu") return std::string();
  core::ProcessSpec spec;
  spec.argv = {program, "--list-devices"};
  spec.dir = core::dirName(program);
  spec.stdoutMode = core::Stdio::Pipe;
  spec.stderrMode = core::Stdio::Pipe;
  auto limited = core::withTimeout(ctx, 10s);
  auto out = ZTRY(core::runCapture(limited.first, spec, 1 << 20));
  // Devices may be listed on either stream.
  return agentDeviceFromList(out.out + "\n" + out.err, backend);
}

}  // namespace zederez::inference
