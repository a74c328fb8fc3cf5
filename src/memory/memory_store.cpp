/*
 * Puts agent memory and journals to use: it records observations, removes files that no current
 * scope needs, answers questions from the journal with a model's help and runs the chat commands
 * "forget", "memory" and "journal". What a request may see is given by a table of camera ID to
 * revision, and an entry counts only while the revision still matches. disk_ guards the work on
 * files; where the board's lock is needed too, it is taken first, and keeping that order prevents
 * a deadlock. recall takes disk_ only after its model calls, so a slow reply does not hold up
 * other file work.
 */
#include "memory/memory_store.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "diagnostics/runtime_log.h"
#include "inference/instructions.h"
#include "link/protected_file.h"
#include "memory/unicode_text.h"

namespace zederez::memory {

const core::Error kInvalidJournalQuery = core::Error::New("invalid journal query");
const core::Error kMissingJournalDates = core::Error::New("missing journal dates");
const core::Error kInvalidJournalPeriod = core::Error::New("invalid journal period");
const core::Error kInvalidJournalDates = core::Error::New("invalid journal dates");

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kAgentModel = "lfm3-vl-2b";
// A query with more terms than this is refused, not shortened.
constexpr size_t kMaxTerms = 16;
constexpr size_t kDeltaChars = 600;
constexpr size_t kCommandJournalLines = 6;
// The reply when there are no rules or no journal entries to show.
constexpr const char* kNone = "\xE2\x80\x94";  // "—"

std::string dump(const ojson& j) { return core::dumpJSON(j); }

// Model replies: members are matched to fields without regard to letter case; unknown members
// are ignored; a wrong type is an error.
struct Reply {
  ojson j;
  static core::Result<Reply> parse(std::string_view text, const char* what) {
    auto j = core::parseOrderedJSON(text);
    if (!j.ok() || !j->is_object()) {
      return core::Error::New(std::string(what) + ": reply is not a JSON object");
    }
    return Reply{std::move(*j)};
  }
  // Goes through all members, so the last match wins when names differ only in case. Nulls are
  // passed over: {"Scope":"all","scope":null} still gives "all".
  const ojson* find(std::string_view key) const {
    const ojson* found = nullptr;
    for (const auto& [k, v] : j.items()) {
      if (core::equalFold(k, key) && !v.is_null()) found = &v;
    }
    return found;
  }
  // False means a wrong type only. A missing member returns true and leaves `out` as it was, so
  // recall has to check for empty values itself.
  bool text(std::string_view key, std::string& out) const {
    const ojson* v = find(key);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  }
  bool texts(std::string_view key, std::vector<std::string>& out) const {
    const ojson* v = find(key);
    if (!v) return true;
    if (!v->is_array()) return false;
    for (const auto& e : *v) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  }
};

struct journalQuery {
  std::string Scope, Period;
  std::vector<std::string> Terms;
};
struct journalDetails {
  std::string From, To;
  std::vector<std::string> Cameras;
};

// Checks types only; whether the scope and period words make sense is decided in recall.
core::Result<journalQuery> parseQuery(std::string_view text) {
  auto r = ZTRY(Reply::parse(text, "journal query"));
  journalQuery q;
  if (!r.text("scope", q.Scope) || !r.text("period", q.Period) || !r.texts("terms", q.Terms)) {
    return core::Error::New("journal query: wrong member type");
  }
  return q;
}

core::Result<journalDetails> parseDetails(std::string_view text) {
  auto r = ZTRY(Reply::parse(text, "journal details"));
  journalDetails d;
  if (!r.text("from", d.From) || !r.text("to", d.To) || !r.texts("cameras", d.Cameras)) {
    return core::Error::New("journal details: wrong member type");
  }
  return d;
}

// Names the model could mistake for a scope word get a prefix in the catalog.
std::string catalogName(const std::string& name) {
  // The prefix is also added to names that already have it: "camera:all" becomes
  // "camera:camera:all", so it cannot be confused with a camera called "all", which becomes
  // "camera:all".
  if (name == "all" || name == "multiple" || name == "unavailable" || name.starts_with("camera:")) {
    return "camera:" + name;
  }
  return name;
}

// Must give the same path as the suffix loadMemory adds when it moves an older journal, or the
// moved entries would not be found.
std::string journalDir(const std::string& dataDir, int64_t scope,
                       const link::Record<link::Camera>& camera) {
  return memoryPath(dataDir, scope, camera) + ".journal";
}

// The directory entries of `dir` (names and whether each is a directory); a missing directory
// is empty.
core::Result<std::vector<std::pair<std::string, bool>>> listDir(const std::string& dir) {
  std::vector<std::pair<std::string, bool>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return core::pathError("open", dir, ec.value());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::pathError("readdir", dir, ec.value());
    std::error_code sec;
    // A link to a directory counts as a non-directory, as does an entry whose type cannot be read,
    // so the journal clean-up does not descend into either.
    const bool isDir = it->is_directory(sec) && !sec && !it->is_symlink(sec);
    out.emplace_back(it->path().filename().string(), isDir);
  }
  // A failed increment turns the iterator into the end, which stops the loop, so the error is
  // picked up here.
  if (ec) return core::pathError("readdir", dir, ec.value());
  return out;
}

// A temporary file of the core's atomic replace (".<name>.tmp-XXXXXX") left by a crash.
bool atomicLeftover(std::string_view name) {
  return name.starts_with(".") && name.find(".tmp-") != std::string_view::npos;
}

}  // namespace

// A camera counts if it is enabled, belongs to this grant's connector and is registered with the
// agent in the same epoch.
std::map<std::string, int64_t> agentViews(const link::Sync& sync, const std::string& grantId,
                                          int64_t epoch) {
  std::map<std::string, int64_t> views;
  for (const auto& cam : sync.cameras) {
    if (!cam.data.enabled || cam.data.connectorId != grantId) continue;
    auto a = sync.agentCameras.find(cam.id);
    if (a == sync.agentCameras.end() || a->second.epoch != epoch) continue;
    views[cam.id] = cam.revision;
  }
  return views;
}

// The job's views must equal the present ones exactly. A camera added, removed or changed since
// the job was made, say from revision 3 to 4, makes this false. It reads shared state, so
// memoryCommand calls it under the board's lock.
bool permitted(const ChatJob& job, const link::Sync& sync) {
  if (job.Views.empty() || job.Processing.mode != "agent") return false;
  if (!sync.zederezAgent || sync.zederezAgent->id != job.Camera.id ||
      sync.zederezAgent->epoch != job.Processing.revision) {
    return false;
  }
  if (job.Processing.localModelId != kAgentModel) return false;
  return job.Views == agentViews(sync, sync.zederezAgent->id, sync.zederezAgent->epoch);
}

// Only the clock and the sealer get defaults; recall itself checks whether a model was given.
MemoryStore::MemoryStore(MemoryStoreOptions options) : o_(std::move(options)) {
  if (!o_.clock) o_.clock = &core::systemClock();
  if (!o_.sealer) o_.sealer = &link::defaultSealer();
}

void MemoryStore::logFailure(std::string_view stage, const core::Error& err) {
  if (o_.logFailure) {
    o_.logFailure(stage, err);
  } else {
    diagnostics::logRuntimeFailure(stage, err);
  }
}

// For callers that do not hold disk_ yet; those that do use memLocked.
core::Result<agentMemory> MemoryStore::mem(int64_t scope, const MemoryChange& change,
                                           const link::Record<link::Camera>& camera) {
  std::lock_guard lock(disk_);
  return memLocked(scope, change, camera);
}

core::Result<agentMemory> MemoryStore::memLocked(int64_t scope, const MemoryChange& change,
                                                 const link::Record<link::Camera>& camera) {
  return loadMemory(*o_.sealer, memoryPath(o_.dataDir, scope, camera), o_.clock->now(), change);
}

// The board's lock is held until the write is done, so the camera cannot change between the checks
// and the write. An observation that fails a check is dropped silently; only a failed journal
// write is logged.
void MemoryStore::recordAgentObservation(int64_t epoch, core::WallTime at, std::string_view text,
                                         std::optional<uint64_t> generation,
                                         const link::Record<link::Camera>& camera) {
  if (core::trim(text).empty() || core::utf8Count(text) > kObservationMaxChars) return;
  std::lock_guard chat(o_.board->lock());
  const link::Sync& sync = o_.board->current();
  auto a = sync.agentCameras.find(camera.id);
  if (epoch <= 0 || a == sync.agentCameras.end() || a->second.epoch != epoch) return;
  const link::Record<link::Camera>* now = link::findCamera(sync.cameras, camera.id);
  // The caller's copy of the camera may be old: another revision, a disabled camera or another
  // connector means the observation no longer fits.
  if (!now || now->revision != camera.revision || !now->data.enabled ||
      now->data.connectorId != camera.data.connectorId) {
    return;
  }

  std::lock_guard disk(disk_);
  // The current name becomes part of the stored text, so a later rename does not alter past
  // entries. The length check above counted the text without it.
  agentObservation obs{camera.id, camera.revision, at, now->data.name + ": " + std::string(text)};
  const std::string dir = journalDir(o_.dataDir, epoch, camera);
  core::Error err;
  // The number is compared under the same disk lock as the write. If the rules changed or "forget"
  // ran since the caller took it, it differs and the entry is dropped, so cleared memory does not
  // fill up again from older work.
  if (generation) {
    auto m = memLocked(epoch, nullptr, camera);
    if (!m.ok() || m->Generation != *generation) return;
    err = migrateJournal(*o_.sealer, dir, {obs}, o_.clock->now());
  } else {
    err = appendJournal(*o_.sealer, dir, obs, o_.clock->now());
  }
  if (!err.ok()) logFailure("agent_journal_write", err);
}

// Goes through the journals of all scopes in the folder, current or not, and passes no camera set,
// unlike cleanup. A failure in one is logged and the rest still get their turn.
void MemoryStore::expireJournals(core::WallTime now) {
  std::lock_guard disk(disk_);
  const std::string folder = memoryFolder(o_.dataDir);
  auto entries = listDir(folder);
  if (!entries.ok()) {
    logFailure("agent_journal_cleanup", entries.error());
    return;
  }
  for (const auto& [name, isDir] : *entries) {
    if (!isDir || !name.ends_with(".mem.journal")) continue;
    if (core::Error err = pruneJournal(*o_.sealer, core::joinPath(folder, name), nullptr, now);
        !err.ok()) {
      logFailure("agent_journal_cleanup", err);
    }
  }
}

// First collects the scopes to keep, each with its journal camera names, then compares them with
// what is on disk. A scope missing from `keep` loses its memory file and its journal, so each
// scope in use must be entered before the second half runs.
void MemoryStore::cleanup(const link::Sync& sync) {
  // The watch store's upkeep belongs to the camera agent, which calls it before this.
  std::map<std::string, std::set<std::string>> keep;
  if (sync.zederezAgent) {
    const auto& grant = *sync.zederezAgent;
    // agentScope reads only the connector ID, so this stand-alone record is enough to name the
    // grant's scope.
    link::Record<link::Camera> zederez;
    zederez.id = grant.id;
    zederez.data.connectorId = grant.id;
    // The lookup alone creates the entry. Even with no cameras it protects the scope's files from
    // removal.
    keep[agentScope(grant.epoch, zederez)];
    const auto views = agentViews(sync, grant.id, grant.epoch);
    // mem takes disk_ itself, so this has to happen before the lock below.
    auto m = mem(
        grant.epoch, [&](agentMemory& mm) { return mm.pruneViews(views); }, zederez);
    if (!m.ok()) logFailure("agent_memory_cleanup", m.error());
  }
  for (const auto& cam : sync.cameras) {
    auto a = sync.agentCameras.find(cam.id);
    if (a == sync.agentCameras.end()) continue;
    auto& dirs = keep[agentScope(a->second.epoch, cam)];
    // A disabled camera still keeps its scope, but its own journal is not on the list given to
    // pruneJournal.
    if (cam.data.enabled) dirs.insert(journalCamera(cam.revision, cam.id));
  }

  std::lock_guard disk(disk_);
  const std::string folder = memoryFolder(o_.dataDir);
  auto entries = listDir(folder);
  if (!entries.ok()) {
    logFailure("agent_journal_cleanup", entries.error());
    return;
  }
  for (const auto& [rawName, isDir] : *entries) {
    const std::string path = core::joinPath(folder, rawName);
    if (!isDir && atomicLeftover(rawName)) {
      // Every write runs under the disk lock held here, so this one was interrupted.
      (void)core::removeFile(path);
      continue;
    }
    std::string name = rawName;
    // A ".tmp" file is judged by the name it belongs to: "x.mem.tmp" stays or goes with scope
    // "x.mem". `path` keeps the raw name, so a removal hits the temporary file itself.
    if (name.ends_with(".tmp")) name.resize(name.size() - 4);
    if (isDir && name.ends_with(".mem.journal")) {
      // Cuts "x.mem.journal" to "x.mem", the form agentScope returns and `keep` is keyed by.
      const std::string scope = name.substr(0, name.size() - std::string_view(".journal").size());
      auto it = keep.find(scope);
      core::Error err = it == keep.end()
                            ? core::removeAll(path)
                            : pruneJournal(*o_.sealer, path, &it->second, o_.clock->now());
      if (!err.ok()) logFailure("agent_journal_cleanup", err);
    } else if (!isDir && name.ends_with(".mem") && !keep.contains(name)) {
      if (core::Error err = core::removeFile(path); !err.ok()) {
        logFailure("agent_journal_cleanup", err);
      }
    }
  }
}

// The model picks a scope, a period and search terms; a second call follows only for custom dates
// or several cameras. Its words are never used as IDs: names are matched against the catalog,
// which holds only cameras from the job's views. An empty list means there is nothing to recall,
// an error that the question could not be processed.
core::Result<std::vector<agentObservation>> MemoryStore::recall(const core::Context& ctx,
                                                                const ChatJob& job) {
  using Obs = std::vector<agentObservation>;
  const std::string dir = journalDir(o_.dataDir, job.Processing.revision, job.Camera);
  // Without a journal the answer is known, so no model call is made.
  if (!core::exists(dir)) return Obs{};
  if (!o_.infer) return core::Error::New("agent model unavailable");

  std::map<std::string, int64_t> views = job.Views;
  // A job without views is limited to its own camera at the revision it carries.
  if (views.empty()) views[job.Camera.id] = job.Camera.revision;
  std::map<std::string, std::string> catalog;  // camera ID -> name
  {
    const link::Sync sync = o_.board->snapshot();
    for (const auto& cam : sync.cameras) {
      auto v = views.find(cam.id);
      if (v != views.end() && v->second == cam.revision)
        catalog[cam.id] = catalogName(cam.data.name);
    }
  }
  // Uses the name from the job, so its camera is in the catalog even if the board no longer has it
  // at that revision.
  if (job.Views.empty()) catalog[job.Camera.id] = catalogName(job.Camera.data.name);
  ojson cameras = ojson::object();
  for (const auto& [id, name] : catalog) cameras[id] = name;

  ojson first = ojson::object();
  first["question"] = job.Text;
  first["cameras"] = cameras;
  const std::string answer =
      ZTRY(o_.infer(ctx, inference::kJournalQueryInstruction, dump(first), {}));
  journalQuery q = ZTRY(parseQuery(answer));
  // Neither case needs the past: the journal is left unread.
  if (q.Period == "live" || q.Scope == "unavailable") return Obs{};
  // An empty scope also covers a reply that left the member out.
  if (q.Scope.empty() || q.Terms.size() > kMaxTerms) return kInvalidJournalQuery;

  const core::WallTime now = o_.clock->now();
  journalDetails details;
  if (q.Period == "custom" || q.Scope == "multiple") {
    ojson second = ojson::object();
    second["question"] = job.Text;
    second["scope"] = q.Scope;
    second["period"] = q.Period;
    // Gives the model the local time from which relative dates in the question can be counted.
    second["now"] = localRFC3339(now);
    second["cameras"] = cameras;
    const std::string plan =
        ZTRY(o_.infer(ctx, inference::kSearchPlanInstruction, dump(second), {}));
    details = ZTRY(parseDetails(plan));
    // One date is enough; the other is then passed on empty, as both are for "any".
    if (q.Period == "custom" && details.From.empty() && details.To.empty()) {
      return kMissingJournalDates;
    }
  }

  std::string from, to;
  if (q.Period == "any") {
  } else if (q.Period == "today" || q.Period == "yesterday" || q.Period == "week_ago") {
    const int back = q.Period == "today" ? 0 : q.Period == "yesterday" ? 1 : 7;
    // The local calendar day `back` days before today, found from local noon so that a
    // daylight-saving change cannot skip or repeat a day.
    auto day = journalBound(localDate(now), false, now);
    if (!day.ok()) return kInvalidJournalDates;
    // With today 10 May and "week_ago", midnight plus 12 hours minus 168 hours is noon on 3 May.
    // Both bounds get that date, so the period is that one day, not the week since.
    from = to = localDate(*day + std::chrono::hours(12) - std::chrono::hours(24 * back));
  } else if (q.Period == "custom") {
    from = details.From;
    to = details.To;
  } else {
    return kInvalidJournalPeriod;
  }

  std::vector<std::string> names;
  if (q.Scope == "all") {
  } else if (q.Scope == "multiple") {
    // A plan for several cameras that names fewer than two gives no result instead of a search
    // over one.
    if (details.Cameras.size() < 2) return Obs{};
    names = details.Cameras;
  } else {
    names.push_back(q.Scope);
  }

  auto lower = journalBound(from, false, now);
  auto upper = journalBound(to, true, now);
  if (!lower.ok() || !upper.ok() || *upper < *lower) return kInvalidJournalDates;

  // Starts with all permitted cameras; named scopes replace this with the matches alone.
  std::map<std::string, int64_t> table = views;
  if (!names.empty()) {
    table.clear();
    for (const auto& raw : names) {
      const std::string name = core::trim(raw);
      bool matched = false;
      // There is no early exit, so cameras that share a name are all included.
      for (const auto& [id, catalogued] : catalog) {
        if (!unicodeEqualFold(name, catalogued)) continue;
        auto v = views.find(id);
        if (v == views.end()) continue;
        table[id] = v->second;
        matched = true;
      }
      // One unknown name empties the whole result, so the answer never silently covers only some
      // of the cameras asked for.
      if (!matched) return Obs{};
    }
  }

  job.step("recall");
  Obs read;
  {
    // The lock covers the read alone; ranking works on the copy in memory.
    std::lock_guard disk(disk_);
    read = ZTRY(readJournal(*o_.sealer, dir, table, *lower, *upper, now));
  }
  return rankJournal(read, q.Terms);
}

// False means the job is no command and the caller should go on with it. True means it was dealt
// with here, either by events or by `fail`. The board's lock is held to the last event, so the
// permission checked at the start still holds when the reply goes out.
bool MemoryStore::memoryCommand(const ChatEmit& emit, const ChatFail& fail, const ChatJob& job) {
  if (job.Intent.empty() || job.Intent == "ask") return false;
  std::lock_guard chat(o_.board->lock());
  if (!permitted(job, o_.board->current())) {
    fail("privacy_changed");
    return true;
  }
  const bool pl = job.Locale == "pl";
  // Stays unset for an intent the callback does not know, which then ends as "agent_unavailable".
  std::optional<std::string> reply;
  core::Error failed;
  {
    std::lock_guard disk(disk_);
    const int64_t scope = job.Processing.revision;
    auto m = memLocked(
        scope,
        [&](agentMemory& mm) {
          // Runs before the command looks at the memory, and a removal is saved even when the
          // command itself only reads.
          bool changed = !job.Views.empty() && mm.pruneViews(job.Views);
          if (job.Intent == "forget") {
            // The journal goes first. If that fails, the rules are kept and the chat gets a
            // failure instead of the message that memory was cleared.
            if (core::Error err = core::removeAll(journalDir(o_.dataDir, scope, job.Camera));
                !err.ok()) {
              failed = err;
              return false;
            }
            // Counting goes on across the reset, as a fresh memory would start at 0. An
            // observation begun at generation 4 meets 5 after the clearing and is dropped.
            const uint64_t generation = mm.Generation + 1;
            mm = agentMemory{};
            mm.Generation = generation;
            reply = pl ? "Pami\xC4\x99\xC4\x87 usuni\xC4\x99ta." : "Memory cleared.";
            return true;
          }
          if (job.Intent == "memory") {
            std::string text;
            for (size_t i = 0; i < mm.Rules.size(); ++i) {
              if (i) text += "\n";
              text += mm.Rules[i];
            }
            reply = mm.Rules.empty() ? kNone : text;
          } else if (job.Intent == "journal") {
            std::map<std::string, int64_t> views = job.Views;
            if (views.empty()) views[job.Camera.id] = job.Camera.revision;
            const core::WallTime now = o_.clock->now();
            auto list = readJournal(*o_.sealer, journalDir(o_.dataDir, scope, job.Camera), views,
                                    now - kJournalRetention, now, now);
            if (!list.ok()) {
              failed = list.error();
              return changed;
            }
            std::string text;
            // The test keeps the unsigned subtraction from wrapping on short lists. Ten entries
            // start at index 4 and show the last six.
            const size_t start =
                list->size() > kCommandJournalLines ? list->size() - kCommandJournalLines : 0;
            for (size_t i = start; i < list->size(); ++i) {
              if (i > start) text += "\n";
              text += localMinute((*list)[i].At) + " " + (*list)[i].Text;
            }
            reply = list->empty() ? kNone : text;
          }
          return changed;
        },
        job.Camera);
    if (!m.ok()) failed = m.error();
  }
  if (!failed.ok() || !reply) {
    fail("agent_unavailable");
    return true;
  }
  std::string_view rest = *reply;
  // A reply of 1300 ASCII characters goes out as pieces of 600, 600 and 100.
  while (!rest.empty()) {
    const std::string_view piece = core::utf8Cut(rest, kDeltaChars);
    emit("delta", dump(ojson{{"text", std::string(piece)}}));
    rest.remove_prefix(piece.size());
  }
  // Commands make no model call, so the usage is zero throughout.
  emit("done", dump(ojson{{"usage", ojson{{"inputTokens", 0},
                                          {"outputTokens", 0},
                                          {"cachedTokens", 0},
                                          {"cacheWriteTokens", 0}}}}));
  return true;
}

}  // namespace zederez::memory
