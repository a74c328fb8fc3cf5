// Agent memory: per scope (the Zederez's Agent in one agent epoch) the user's standing
// instructions, recent chat turns, action bindings, a pending action question, notices waiting
// for delivery and the latest report time of each incident. One protected JSON file per scope,
// "agent-memory/<sha256>.mem".
//
//   std::string path = memory::memoryPath(dataDir, epoch, camera);
//   auto m = ZTRY(memory::loadMemory(sealer, path, now, [&](memory::agentMemory& m) {
//     return m.addInstruction(text, locale) == "Saved.";      // true: write it back
//   }));
//
// The file functions do not lock: the camera agent's disk lock serialises every load and save.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "link/records.h"
#include "memory/camera_agent_journal.h"

namespace zederez::link {
class Sealer;
}

namespace zederez::memory {

// "invalid agent memory": a memory file over 1 MiB.
extern const core::Error kInvalidAgentMemory;

inline constexpr size_t kMemoryFileLimit = 1u << 20;
inline constexpr size_t kMaxRules = 20;
inline constexpr size_t kMaxRuleBytes = 4096;
inline constexpr size_t kMaxTurns = 24;
inline constexpr core::Duration kTurnAge = std::chrono::hours(24 * 30);
inline constexpr core::Duration kEpisodeAge = std::chrono::hours(1);
inline constexpr core::Duration kEpisodeWindow = std::chrono::minutes(5);
inline constexpr size_t kHistoryBytes = 28672;
inline constexpr size_t kHistoryTextUnits = 2000;

// One step of the Agent's work. JSON: "kind", then "cameraId", "text", "index", "total" (each
// left out when empty or zero).
struct agentStep {
  std::string kind;
  std::string cameraId;
  std::string text;
  int64_t index = 0;
  int64_t total = 0;
  bool operator==(const agentStep&) const = default;
};

// One chat turn. JSON: "steps", "cameraIds", "seconds", "instruction", "hasAnswer", "views",
// "noticeId" (each left out when empty), then "role", "text", "at".
struct agentLine {
  std::vector<agentStep> steps;
  std::vector<std::string> cameraIds;
  int64_t seconds = 0;
  std::string instruction;
  bool hasAnswer = false;
  std::map<std::string, int64_t> views;  // camera ID -> revision the user saw
  std::string noticeId;
  std::string role;  // "user" or "assistant"
  std::string text;
  core::WallTime at{};
  bool operator==(const agentLine&) const = default;
};

// A notice decided but not yet delivered: the notice payload plus its steps. JSON:
// "requestedActions" and "relatedEventId" (left out when empty), "id", "cameraId", "revision",
// "epoch", "decision", "summary", "at", "steps" (left out when empty).
struct agentPending {
  std::vector<link::actionRef> requestedActions;
  std::string relatedEventId;
  std::string id;
  std::string cameraId;
  int64_t revision = 0;
  int64_t epoch = 0;
  std::string decision;
  std::string summary;
  core::WallTime at{};
  std::vector<agentStep> steps;
  bool operator==(const agentPending&) const = default;
};

// A pending question about which workspace action an instruction should use. JSON keys are the
// field names.
struct actionClarification {
  std::string Instruction;
  std::string SessionID;
  core::WallTime At{};
  std::vector<link::actionRef> Choices;
  bool operator==(const actionClarification&) const = default;
};

struct agentMemory {
  std::map<std::string, std::vector<core::WallTime>> EpisodeHistory;  // "episodeHistory", omitted
                                                                      // when empty
  std::optional<actionClarification> Clarification;  // "clarification", omitted when absent
  std::map<std::string, std::vector<link::actionRef>> Bindings;  // "bindings", omitted when empty
  uint64_t Generation = 0;                // raised whenever the rules change or memory is cleared
  std::vector<agentObservation> Journal;  // older storage of the journal; emptied on load
  std::vector<std::string> Rules;         // standing instructions; numbers are 1-based positions
  std::vector<agentLine> Turns;           // oldest first
  std::map<std::string, core::WallTime> Episodes;  // latest report time per incident key
  std::map<std::string, agentPending> Pending;     // by `pendingKey`

  // Saves a standing instruction unless it is a duplicate (letter case and surrounding white
  // space ignored) or over the limits; returns the reply for the user (Polish for "pl").
  std::string addInstruction(std::string_view text, std::string_view locale);
  // Whether a report of `key` at `at` belongs to an episode already reported (within 5 minutes
  // either way); records the time unless it is already recorded.
  bool sameEpisode(const std::string& key, core::WallTime at);
  // Removes the turns, journal entries and pending notices of cameras not visible at the
  // revision in `views`; true when anything was removed.
  bool pruneViews(const std::map<std::string, int64_t>& views);

  bool operator==(const agentMemory&) const = default;
};

// The file's JSON text, and its strict inverse (a wrong member type is an error).
std::string encodeMemory(const agentMemory& m);
core::Result<agentMemory> decodeMemory(std::string_view json);
// JSON encoding of one turn, as it goes into the memory file and the chat history.
std::string encodeLine(const agentLine& line);

// Scope name: SHA-256 hex of ["zederez","<connectorId>",<scope>] (compact JSON) plus ".mem".
std::string agentScope(int64_t scope, const link::Record<link::Camera>& camera);
// "<dataDir>/agent-memory/<scope name>"; the scope's journal is this path plus ".journal".
std::string memoryFolder(const std::string& dataDir);
std::string memoryPath(const std::string& dataDir, int64_t scope,
                       const link::Record<link::Camera>& camera);

// Called with the loaded memory; may change it and returns whether it did.
using MemoryChange = std::function<bool(agentMemory&)>;

// Loads the memory file at `path` (missing: empty memory), cleans it up (episodes older than an
// hour, turns older than 30 days, the older journal list moved into `path` + ".journal"), applies
// `change`, and writes the file back when anything changed (keeping the last 24 turns). A file
// over 1 MiB fails with kInvalidAgentMemory; a damaged file fails with the protected file's error
// and is left as it is.
core::Result<agentMemory> loadMemory(link::Sealer& sealer, const std::string& path,
                                     core::WallTime now, const MemoryChange& change);

// The pending-notice key of a camera: "watcher:<id>" in a watcher review's context (agentRole 1),
// else the camera ID.
std::string watcherPendingKey(const std::string& cameraId);
std::string pendingKey(const core::Context& ctx, const std::string& cameraId);

// The history sent with the chat's "ready": copies without views, instruction and hasAnswer, text
// cut to 2000 UTF-16 units, the newest that fit in 28672 bytes of JSON, oldest first.
std::vector<agentLine> agentHistory(const std::vector<agentLine>& turns);

}  // namespace zederez::memory
