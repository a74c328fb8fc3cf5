// The camera agent's memory and journal operations, with the state they share: the data
// directory, the agent's `disk` lock, and the chat worker's lock with the latest sync record.
//
//   memory::SyncBoard board;                       // the chat worker keeps `current` here
//   memory::MemoryStore store({dataDir, &board, &sealer, &clock, infer});
//   auto m = ZTRY(store.mem(epoch, nullptr, camera));
//   store.recordAgentObservation(epoch, frameAt, "A van parks.", std::nullopt, camera);
//   auto notes = ZTRY(store.recall(ctx, job));     // two model requests at most
//
// Lock order: the chat worker's lock (`SyncBoard::lock`) before `disk`, never after. No lock is
// held during a model request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "inference/inference.h"
#include "link/records.h"
#include "memory/camera_agent_journal.h"
#include "memory/camera_agent_memory.h"

namespace zederez::link {
class Sealer;
}

namespace zederez::memory {

// "invalid journal query", "missing journal dates", "invalid journal period",
// "invalid journal dates": refusals of a recall's search plan.
extern const core::Error kInvalidJournalQuery;
extern const core::Error kMissingJournalDates;
extern const core::Error kInvalidJournalPeriod;
extern const core::Error kInvalidJournalDates;

// The instruction texts of the two recall requests (the model call recognises them).
extern const std::string_view kJournalQueryInstruction;
extern const std::string_view kSearchPlanInstruction;

// One frame for the model: capture time and the JPEG in standard Base64.
struct UploadFrame {
  core::WallTime At{};
  std::string JPEG;
};

// The one model call: (context, instruction, user text, frames) -> final answer text.
using agentInference = std::function<core::Result<std::string>(
    const core::Context& ctx, const std::string& instruction, const std::string& userText,
    const std::vector<UploadFrame>& frames)>;

// The chat worker's lock and the latest accepted sync record it guards. The chat worker owns the
// lock's meaning; patrol, journal and memory read `current` under it.
class SyncBoard {
 public:
  std::mutex& lock() { return mu_; }
  // Caller holds lock().
  const link::Sync& current() const { return current_; }
  void setCurrent(link::Sync sync) { current_ = std::move(sync); }
  // A copy of `current`, taken under the lock.
  link::Sync snapshot() {
    std::lock_guard l(mu_);
    return current_;
  }

 private:
  std::mutex mu_;
  link::Sync current_;
};

// A chat message from the workspace, as far as memory commands and recall read it.
struct ChatJob {
  std::map<std::string, int64_t> Views;  // camera ID -> revision the user sees
  std::string Intent;                    // "", "ask", "remember", "forget", "memory", "journal"
  std::string Text;
  std::string Locale;
  link::Record<link::Camera> Camera;  // the grant's record: its connector ID selects the scope
  link::Processing Processing;        // `revision` is the agent epoch (the scope number)
  // Records a step on the job's trace (the chat's timeline); empty when the job has none.
  std::function<void(const agentStep&)> onStep;

  void step(std::string kind, std::string cameraId = {}, std::string text = {}, int64_t index = 0,
            int64_t total = 0) const {
    if (onStep)
      onStep(agentStep{std::move(kind), std::move(cameraId), std::move(text), index, total});
  }
};

// Whether `job` may run against `sync`: mode "agent" with views, the grant of the job camera's ID
// and epoch, the agent model, and views equal to the Agent's enabled cameras at their revisions.
bool permitted(const ChatJob& job, const link::Sync& sync);
// The Agent's visible cameras of a grant: enabled cameras of connector `grantId` whose agent
// epoch is `epoch`, by ID with their revisions.
std::map<std::string, int64_t> agentViews(const link::Sync& sync, const std::string& grantId,
                                          int64_t epoch);

// Sends one chat message of `type` with `membersJSON` (a compact JSON object) as its members.
using ChatEmit = std::function<void(const std::string& type, const std::string& membersJSON)>;
// Ends the ask with an error code ("privacy_changed", "agent_unavailable").
using ChatFail = std::function<void(const std::string& code)>;

struct MemoryStoreOptions {
  std::string dataDir;
  SyncBoard* board = nullptr;       // must outlive the store
  link::Sealer* sealer = nullptr;   // must outlive the store
  core::Clock* clock = nullptr;     // the system clock when null
  inference::agentInference infer;  // the model; recall fails without one
  // Throttled failure log ("stage", error); the process-wide one when empty.
  std::function<void(std::string_view stage, const core::Error& err)> logFailure;
};

class MemoryStore {
 public:
  explicit MemoryStore(MemoryStoreOptions options);

  // The `disk` lock: every memory and journal file access of the agent goes under it.
  std::mutex& disk() { return disk_; }
  const std::string& dataDir() const { return o_.dataDir; }
  SyncBoard& board() { return *o_.board; }
  link::Sealer& sealer() { return *o_.sealer; }
  core::Clock& clock() { return *o_.clock; }

  // Loads (and, through `change`, updates) the memory of `scope` for `camera`'s Zederez.
  core::Result<agentMemory> mem(int64_t scope, const MemoryChange& change,
                                const link::Record<link::Camera>& camera);
  // The same for a caller that holds disk().
  core::Result<agentMemory> memLocked(int64_t scope, const MemoryChange& change,
                                      const link::Record<link::Camera>& camera);

  // Journals what patrol saw of `camera` at `at`. Without `generation`: under the five-minute
  // rule. With it: only if the memory's Generation still equals it (no five-minute rule).
  // Ignored when the text is empty or over 600 characters, or the camera is no longer the
  // Agent's at this epoch and revision. Failures are logged ("agent_journal_write").
  void recordAgentObservation(int64_t epoch, core::WallTime at, std::string_view text,
                              std::optional<uint64_t> generation,
                              const link::Record<link::Camera>& camera);

  // The ranked journal excerpts for a chat question: a "journal_query" request, and a search-plan
  // request for custom periods or several places. Empty for questions about now or about no known
  // camera, and when the scope has no journal.
  core::Result<std::vector<agentObservation>> recall(const core::Context& ctx, const ChatJob& job);

  // Handles "forget", "memory" and "journal" (false for "" and "ask"): streams the reply as
  // "delta" messages of at most 600 code points and a "done", or fails the ask.
  bool memoryCommand(const ChatEmit& emit, const ChatFail& fail, const ChatJob& job);

  // After every successful sync (an empty record when unpaired): memory files and journals of
  // scopes and camera revisions the sync no longer gives the Agent are removed; the kept scope's
  // memory is pruned to the cameras it allows.
  void cleanup(const link::Sync& sync);
  // Age pruning of every scope's journal.
  void expireJournals(core::WallTime now);

 private:
  void logFailure(std::string_view stage, const core::Error& err);

  MemoryStoreOptions o_;
  std::mutex disk_;
};

}  // namespace zederez::memory
