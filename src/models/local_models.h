// The local model runtime of one data directory: the model server process, its private port and
// key, which model it runs, the three request queues, the user's approval of local AI setup,
// verification stamps and background jobs. One instance per data directory, found through a
// registry, shared by every part of the program that talks to the model.
//
//   auto lm = models::zederezLocalModels(dataDir);
//   {
//     std::unique_lock lock(lm->runtimeMu());
//     ZCHECK(lm->installRuntimeProgress(ctx, "cpu", progress));
//     ZCHECK(lm->start(ctx, profile));
//   }
//   auto slot = ZTRY(lm->queue().acquire(ctx, role));
//   std::shared_lock lock(lm->runtimeMu());
//   auto resp = localRuntimeHttp(ctx, {.method = "POST", .url = lm->endpoint() + "/v1/..."});
//   ...
//   models::closeZederezLocalModels(dataDir);  // when the run mode ends
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/http.h"
#include "core/result.h"
#include "models/local_models_files.h"
#include "models/local_models_host.h"
#include "models/local_queue.h"
#include "platform/video_tools.h"

namespace zederez::models {

// How the runtime is to be run. Two profiles are the same when all six fields are equal.
struct localProfile {
  std::string ID;         // model id
  std::string Model;      // model file path
  std::string Projector;  // projector file path
  std::string Backend;    // "cpu", "cuda" or "metal"
  bool Managed = false;
  int64_t ProbeMs = 0;
  bool operator==(const localProfile&) const = default;
};

// A verification stamp: proof that the file with this size, time and identity had this hash.
struct localStamp {
  int64_t size = 0;
  int64_t mod = 0;  // modification time, Unix nanoseconds
  std::string id;   // "device:inode"
  std::string sha256;
  bool operator==(const localStamp&) const = default;
};

// A failure of the local runtime with a short code; its text is "code: cause".
struct localErrorDetail {
  std::string code;
};
core::Error localError(const std::string& code, const core::Error& err);
// Wraps `err` in a localError unless it is ok, already a localError, a cancellation or a passed
// deadline (returned unchanged).
core::Error localFail(const std::string& code, const core::Error& err);
// The code of the first localError in the chain, or empty.
std::string localErrorCode(const core::Error& err);

extern const core::Error kLocalRuntimeStopped;          // "local runtime stopped"
extern const core::Error kLocalRedirect;                // "local redirect prohibited"
extern const core::Error kUnknownLocalModel;            // "unknown local model"
extern const core::Error kRuntimeIntegrityUnavailable;  // "runtime integrity unavailable"
extern const core::Error kRuntimeIntegrityFailure;      // "runtime integrity failure"
extern const core::Error kRuntimeExecutableMissing;     // "runtime executable missing"
using platform::kLocalVideoTools;  // "local video requires FFmpeg and ffprobe together"
extern const core::Error kNoLocalRuntimeBuild;  // "no local runtime build"

// --threads of the runtime: half the logical processors, at least 1 and at most 8.
int localThreads(int processors);
// Built-in single-slot context size of a model: 16384 for "lfm3-vl-2b", else 32768.
int64_t builtinLocalContext(const std::string& modelID);

// Everything the runtime's command line is made from.
struct localLaunch {
  std::string model, projector;
  int port = 0;
  std::string keyFile;
  int64_t contextSize = 0;  // single slot; three slots are asked for
  int processors = 1;
  std::string videoDir;
  std::string modelID;
  std::string device;  // empty: no GPU offload
};
// The runtime's arguments (without the program) in their fixed order.
std::vector<std::string> localRuntimeArgs(const localLaunch& l);

// The directory that holds ffmpeg and ffprobe: the media's one look-up.
using platform::localVideoTools;

// The HTTP client for the runtime: 150-second overall time-out, every redirect refused with
// "local redirect prohibited".
core::Result<core::HttpResponse> localRuntimeHttp(const core::Context& ctx, core::HttpRequest req);

// Whether the server at `endpoint` is the one started for `modelPath` (GET /props with the key).
bool ownsEndpoint(const core::Context& ctx, const std::string& endpoint, const std::string& key,
                  const std::string& modelPath);

// The summary for the hardware report.
struct localStatus {
  bool Available = false;             // the catalog has a CPU build for this computer
  bool Approved = false;              // setup approved
  std::vector<std::string> Backends;  // of "cpu" and "cuda", those with catalog builds
  localHardware Hardware;             // the last detection
  bool CanAsk = false;                // not approved and an approval dialog exists
};

// Preparation's state (set and read by agent preparation and inference), guarded by the
// instance's small lock.
struct localPrepState {
  std::optional<double> agentDownload;  // fraction 0..1 while preparation downloads
  std::string agentBackend, appliedMode, hardwareIssue;
  std::shared_future<void> activeProcess;  // end of the process that passed the probe
  bool needsSetup = false;
  bool blockInference = true;
};

// Chooses the runtime's --device for a launch from the program path and the profile's backend;
// an empty name means no GPU offload. Agent preparation provides it; without one, none is used.
using localDeviceChooser = std::function<core::Result<std::string>(
    const core::Context& ctx, const std::string& program, const std::string& backend)>;

// The process-wide approval dialog: shows the question and returns true on "Allow". Empty when
// no dialog can be shown (no desktop app).
void setLocalApprovalDialog(std::function<bool()> dialog);

class localModels {
 public:
  ~localModels();
  localModels(const localModels&) = delete;
  localModels& operator=(const localModels&) = delete;

  // The data directory's "local-models" folder.
  const std::string& dir() const { return dir_; }
  // The instance's lifetime: ends when closing begins.
  const core::Context& lifetime() const { return ctx_; }

  // Verification with the stamp cache: a file whose size, modification time and device:inode
  // match its stamp is not hashed again. `size` below 0 skips the size check.
  core::Error verifyFile(const core::Context& ctx, const std::string& path,
                         const std::string& sha256, int64_t size,
                         const localProgress& progress = nullptr);
  // Installs the runtime build for "cpu" or "cuda" into its own directory with integrity.json;
  // one installation at a time. Nothing is fetched when the installed build verifies.
  core::Error installRuntimeProgress(const core::Context& ctx, const std::string& backend,
                                     const localProgress& progress = nullptr);
  // Checks an installed runtime directory against its integrity.json; the server program path.
  core::Result<std::string> verifyRuntime(const core::Context& ctx, const std::string& dir);
  // The installed runtime directory for a build ("cpu"/"cuda").
  std::string runtimeDir(const std::string& build) const;
  // Where model file `index` (0 model, 1 projector) of `modelID` is kept.
  core::Result<std::string> modelFilePath(const std::string& modelID, size_t index) const;

  // Makes sure a process runs with `profile` (caller holds runtimeMu exclusively): verifies the
  // files ("files_changed"), then up to three launches.
  core::Error start(const core::Context& ctx, const localProfile& profile);
  // Kills the process and waits for its end (caller holds runtimeMu exclusively).
  void stop();

  localQueue& queue() { return queue_; }
  std::shared_mutex& runtimeMu() { return runtimeMu_; }

  // The running process's address and key (empty when none); read under runtimeMu shared.
  std::string endpoint() const;
  std::string key() const;
  std::string loaded() const;
  localProfile loadedProfile() const;
  int64_t loadedContext() const;
  // True while a process that passed its probe has not exited.
  bool running() const;
  // Becomes ready when the running process exits (invalid when there is none); caller holds
  // runtimeMu.
  std::shared_future<void> processEnd() const;
  void setDeviceChooser(localDeviceChooser chooser);

  // Runs `job` on its own thread with the instance's lifetime; false once closing has begun.
  bool goJob(std::function<void(const core::Context&)> job);

  bool approved() const;
  localStatus status();
  int64_t contextFor(const std::string& modelID) const;

  localPrepState prepState() const;
  void updatePrepState(const std::function<void(localPrepState&)>& fn);

  // The last hardware detection (none before the first), and storing a new one with its time.
  std::optional<localHardware> hardware() const;
  void recordHardware(const localHardware& hw);

  // The nvidia-smi used by hardware detection (tests point it elsewhere).
  void setNvidiaProgramForTest(std::string path);
  std::string nvidiaProgram() const;

 private:
  friend std::shared_ptr<localModels> zederezLocalModels(const std::string& dataDir);
  friend void closeZederezLocalModels(const std::string& dataDir);
  struct Proc;

  localModels(std::string dataDir, std::string dir, std::pair<core::Context, core::Cancel> life);
  void close();
  void waitClosed();
  core::Error launch(const core::Context& ctx, const localProfile& profile,
                     const std::string& program, int64_t contextSize);
  void stopLocked();

  const std::string dataDir_;
  const std::string dir_;
  core::Context ctx_;
  core::Cancel cancel_;

  mutable std::mutex mu_;                     // guards the fields marked (mu_)
  std::map<std::string, localStamp> stamps_;  // (mu_)
  std::map<std::string, int64_t> contexts_;   // (mu_) overrides; empty in this build
  localHardware hardware_;                    // (mu_)
  std::optional<core::Instant> hwAt_;         // (mu_)
  bool hwDetecting_ = false;                  // (mu_)
  std::string nvidiaProgram_ = kNvidiaSMI;    // (mu_)
  localPrepState prep_;                       // (mu_)
  localDeviceChooser deviceChooser_;          // (mu_)
  std::string endpoint_, key_, loaded_;       // (mu_)
  localProfile loadedProfile_;                // (mu_)
  int64_t loadedContext_ = 0;                 // (mu_)

  std::mutex runtimeInstall_;
  std::shared_mutex runtimeMu_;
  std::unique_ptr<Proc> proc_;  // guarded by runtimeMu_ (exclusive)
  localQueue queue_;

  std::mutex jobMu_;  // guards stopping_, jobs_, threads_, finished_
  std::condition_variable jobsDone_;
  bool stopping_ = false;
  int jobs_ = 0;
  std::map<std::thread::id, std::thread> threads_;  // running jobs
  std::vector<std::thread> finished_;               // ended, not yet joined

  std::once_flag closeOnce_;
  std::mutex closedMu_;  // guards closed_
  std::condition_variable closedCv_;
  bool closed_ = false;
};

// The instance of `dataDir` (created on first use; a closing one is waited for and replaced).
std::shared_ptr<localModels> zederezLocalModels(const std::string& dataDir);
// Closes the instance of `dataDir`, if any, and waits until it is closed; a second caller waits
// for the same close.
void closeZederezLocalModels(const std::string& dataDir);

// Writes the approval marker (creating local-models with mode 0700).
core::Error approveLocalModels(const std::string& dataDir);
// Asks once, when a dialog is available and setup is neither approved nor asked before.
void askLocalModelsAtPairing(const std::string& dataDir);

}  // namespace zederez::models
