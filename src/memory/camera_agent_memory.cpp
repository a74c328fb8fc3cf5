/*
 * Turns one scope's agent memory into JSON and back, and runs the load, clean, change and save
 * cycle on its protected file. Decoding walks a parsed tree through small readers that throw
 * BadMemory, which decodeMemory catches and returns as an error value; encoding streams the same
 * members through JsonWriter. loadMemory joins the two: it reads, drops expired entries, moves an
 * older journal list out, lets the caller's callback edit the result, and rewrites the file only
 * if something gave it a reason. Member names are spelled out by hand on both sides, so a new
 * field needs a reader and a writer.
 */
#include "memory/camera_agent_memory.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "inference/inference.h"
#include "link/protected_file.h"
#include "memory/json_read.h"
#include "memory/json_writer.h"
#include "memory/unicode_text.h"

namespace zederez::memory {

const core::Error kInvalidAgentMemory = core::Error::New("invalid agent memory");

namespace {

using ojson = nlohmann::ordered_json;

// Decoding failures inside this file; turned into an error value at the parse site.
struct BadMemory {
  // The key or object kind that failed; decodeMemory puts it into its error text.
  std::string what;
};

[[noreturn]] void bad(std::string what) { throw BadMemory{std::move(what)}; }

// An explicit null counts as a missing member, so the field keeps its default in both cases. The
// pointer leads into `j` and is valid only while that tree lives.
const ojson* member(const ojson& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

void requireObject(const ojson& j, const char* what) {
  if (!j.is_object()) bad(what);
}

// The read overloads leave `out` untouched when the member is missing, which makes the struct's
// initial value the default. Nothing is converted: 1.0 is refused for an integer and "true" for a
// boolean, and one such member fails the whole decode.
void read(const ojson& j, const char* key, std::string& out) {
  if (const ojson* m = member(j, key)) {
    if (!m->is_string()) bad(key);
    out = m->get<std::string>();
  }
}
void read(const ojson& j, const char* key, int64_t& out) {
  if (const ojson* m = member(j, key)) {
    if (!m->is_number_integer()) bad(key);
    out = m->get<int64_t>();
  }
}
void read(const ojson& j, const char* key, bool& out) {
  if (const ojson* m = member(j, key)) {
    if (!m->is_boolean()) bad(key);
    out = m->get<bool>();
  }
}

// Takes the value itself, so list elements and map values can use it too. A null that reaches this
// point is an error, while read() skips a null member before calling it.
core::WallTime timeOf(const ojson& v, const char* key) {
  if (!v.is_string()) bad(key);
  auto t = core::parseRFC3339(v.get<std::string>());
  if (!t.ok()) bad(key);
  return *t;
}
void read(const ojson& j, const char* key, core::WallTime& out) {
  if (const ojson* m = member(j, key)) out = timeOf(*m, key);
}

link::actionRef refOf(const ojson& v) {
  requireObject(v, "actionRef");
  link::actionRef r;
  read(v, "id", r.id);
  read(v, "name", r.name);
  return r;
}
// `m` comes from member(), so a null pointer means the list is absent and gives an empty result.
// `key` serves only the error text.
std::vector<link::actionRef> refsOf(const ojson* m, const char* key) {
  std::vector<link::actionRef> out;
  if (!m) return out;
  if (!m->is_array()) bad(key);
  for (const auto& e : *m) out.push_back(refOf(e));
  return out;
}
// A step written without "index" or "total" reads back as 0, which is why writeSteps can leave
// zeros out without losing anything.
std::vector<agentStep> stepsOf(const ojson* m, const char* key) {
  std::vector<agentStep> out;
  if (!m) return out;
  if (!m->is_array()) bad(key);
  for (const auto& e : *m) {
    requireObject(e, "step");
    agentStep s;
    read(e, "kind", s.kind);
    read(e, "cameraId", s.cameraId);
    read(e, "text", s.text);
    read(e, "index", s.index);
    read(e, "total", s.total);
    out.push_back(std::move(s));
  }
  return out;
}
std::vector<std::string> stringsOf(const ojson* m, const char* key) {
  std::vector<std::string> out;
  if (!m) return out;
  if (!m->is_array()) bad(key);
  for (const auto& e : *m) {
    if (!e.is_string()) bad(key);
    out.push_back(e.get<std::string>());
  }
  return out;
}

agentLine lineOf(const ojson& j) {
  requireObject(j, "turn");
  agentLine l;
  l.steps = stepsOf(member(j, "steps"), "steps");
  l.cameraIds = stringsOf(member(j, "cameraIds"), "cameraIds");
  read(j, "seconds", l.seconds);
  read(j, "instruction", l.instruction);
  read(j, "hasAnswer", l.hasAnswer);
  if (const ojson* v = member(j, "views")) {
    requireObject(*v, "views");
    // A null revision is not skipped here: it is no integer, so the decode fails.
    for (const auto& [id, rev] : v->items()) {
      if (!rev.is_number_integer()) bad("views");
      l.views[id] = rev.get<int64_t>();
    }
  }
  read(j, "noticeId", l.noticeId);
  read(j, "role", l.role);
  read(j, "text", l.text);
  read(j, "at", l.at);
  return l;
}

agentPending pendingOf(const ojson& j) {
  requireObject(j, "pending");
  agentPending p;
  p.requestedActions = refsOf(member(j, "requestedActions"), "requestedActions");
  read(j, "relatedEventId", p.relatedEventId);
  read(j, "id", p.id);
  read(j, "cameraId", p.cameraId);
  read(j, "revision", p.revision);
  read(j, "epoch", p.epoch);
  read(j, "decision", p.decision);
  read(j, "summary", p.summary);
  read(j, "at", p.at);
  p.steps = stepsOf(member(j, "steps"), "steps");
  return p;
}

void writeRefs(JsonWriter& w, const std::vector<link::actionRef>& refs) {
  w.beginArray();
  for (const auto& r : refs)
    w.beginObject().key("id").value(r.id).key("name").value(r.name).endObject();
  w.endArray();
}

// Only "kind" is written unconditionally; the members left out are those whose absence stepsOf
// reads back as the same empty or zero value.
void writeSteps(JsonWriter& w, const std::vector<agentStep>& steps) {
  w.beginArray();
  for (const auto& s : steps) {
    w.beginObject().key("kind").value(s.kind);
    if (!s.cameraId.empty()) w.key("cameraId").value(s.cameraId);
    if (!s.text.empty()) w.key("text").value(s.text);
    if (s.index != 0) w.key("index").value(s.index);
    if (s.total != 0) w.key("total").value(s.total);
    w.endObject();
  }
  w.endArray();
}

void writeTime(JsonWriter& w, core::WallTime t) { w.value(core::formatRFC3339(t)); }

// `w.key(...)` is passed on as the writer: the key is already in the output, so the array or time
// written next becomes its value. A key must therefore be written only when a value surely
// follows, which is why the emptiness tests come first.
void writeLine(JsonWriter& w, const agentLine& l) {
  w.beginObject();
  if (!l.steps.empty()) writeSteps(w.key("steps"), l.steps);
  if (!l.cameraIds.empty()) {
    w.key("cameraIds").beginArray();
    for (const auto& id : l.cameraIds) w.value(id);
    w.endArray();
  }
  if (l.seconds != 0) w.key("seconds").value(l.seconds);
  if (!l.instruction.empty()) w.key("instruction").value(l.instruction);
  if (l.hasAnswer) w.key("hasAnswer").value(true);
  if (!l.views.empty()) {
    w.key("views").beginObject();
    for (const auto& [id, rev] : l.views) w.key(id).value(rev);
    w.endObject();
  }
  if (!l.noticeId.empty()) w.key("noticeId").value(l.noticeId);
  w.key("role").value(l.role).key("text").value(l.text);
  writeTime(w.key("at"), l.at);
  w.endObject();
}

void writePending(JsonWriter& w, const agentPending& p) {
  w.beginObject();
  if (!p.requestedActions.empty()) writeRefs(w.key("requestedActions"), p.requestedActions);
  if (!p.relatedEventId.empty()) w.key("relatedEventId").value(p.relatedEventId);
  w.key("id").value(p.id).key("cameraId").value(p.cameraId);
  w.key("revision").value(p.revision).key("epoch").value(p.epoch);
  w.key("decision").value(p.decision).key("summary").value(p.summary);
  writeTime(w.key("at"), p.at);
  if (!p.steps.empty()) writeSteps(w.key("steps"), p.steps);
  w.endObject();
}

// Lookup is by exact key, so the order of members in the file does not matter, but their letter
// case does. A document that is just null gives an empty memory.
agentMemory memoryOf(const ojson& j) {
  agentMemory m;
  if (j.is_null()) return m;
  requireObject(j, "memory");
  if (const ojson* h = member(j, "episodeHistory")) {
    requireObject(*h, "episodeHistory");
    for (const auto& [key, times] : h->items()) {
      // A null list leaves no entry for the key; an empty array creates an entry without times,
      // which loadMemory removes.
      if (times.is_null()) continue;
      if (!times.is_array()) bad("episodeHistory");
      auto& list = m.EpisodeHistory[key];
      for (const auto& t : times) list.push_back(timeOf(t, "episodeHistory"));
    }
  }
  // An empty object is enough to make the clarification present, with its fields at their
  // defaults.
  if (const ojson* c = member(j, "clarification")) {
    requireObject(*c, "clarification");
    actionClarification a;
    read(*c, "Instruction", a.Instruction);
    read(*c, "SessionID", a.SessionID);
    read(*c, "At", a.At);
    a.Choices = refsOf(member(*c, "Choices"), "Choices");
    m.Clarification = std::move(a);
  }
  if (const ojson* b = member(j, "bindings")) {
    requireObject(*b, "bindings");
    // The address of an element is never null, so refsOf does not take its "absent" path: a null
    // list under a rule is an error here.
    for (const auto& [rule, refs] : b->items()) m.Bindings[rule] = refsOf(&refs, "bindings");
  }
  if (const ojson* g = member(j, "Generation")) {
    // The parser stores non-negative integers as unsigned, so this check refuses negative numbers
    // and fractions.
    if (!g->is_number_unsigned()) bad("Generation");
    m.Generation = g->get<uint64_t>();
  }
  if (const ojson* l = member(j, "Journal")) {
    auto list = observationsOf(*l);
    if (!list.ok()) bad("Journal");
    m.Journal = std::move(*list);
  }
  m.Rules = stringsOf(member(j, "Rules"), "Rules");
  if (const ojson* t = member(j, "Turns")) {
    if (!t->is_array()) bad("Turns");
    for (const auto& e : *t) m.Turns.push_back(lineOf(e));
  }
  if (const ojson* e = member(j, "Episodes")) {
    requireObject(*e, "Episodes");
    for (const auto& [key, t] : e->items()) m.Episodes[key] = timeOf(t, "Episodes");
  }
  if (const ojson* p = member(j, "Pending")) {
    requireObject(*p, "Pending");
    for (const auto& [key, v] : p->items()) m.Pending[key] = pendingOf(v);
  }
  return m;
}

// Exact match: "pl-PL" or "PL" gets the English replies.
bool isPolish(std::string_view locale) { return locale == "pl"; }

}  // namespace

// The first three members are left out when empty; from Generation on, each is written even when
// empty. The writer's size is only an estimate to spare reallocations: 24 turns and 2 pending
// notices reserve 4096 + 6144 + 1024 = 11264 bytes.
std::string encodeMemory(const agentMemory& m) {
  JsonWriter w(4096 + m.Turns.size() * 256 + m.Pending.size() * 512);
  w.beginObject();
  if (!m.EpisodeHistory.empty()) {
    w.key("episodeHistory").beginObject();
    for (const auto& [key, times] : m.EpisodeHistory) {
      w.key(key).beginArray();
      for (auto t : times) writeTime(w, t);
      w.endArray();
    }
    w.endObject();
  }
  if (m.Clarification) {
    const auto& c = *m.Clarification;
    w.key("clarification").beginObject();
    w.key("Instruction").value(c.Instruction).key("SessionID").value(c.SessionID);
    writeTime(w.key("At"), c.At);
    writeRefs(w.key("Choices"), c.Choices);
    w.endObject();
  }
  if (!m.Bindings.empty()) {
    w.key("bindings").beginObject();
    for (const auto& [rule, refs] : m.Bindings) writeRefs(w.key(rule), refs);
    w.endObject();
  }
  w.key("Generation").value(m.Generation);
  writeObservations(w.key("Journal"), m.Journal);
  w.key("Rules").beginArray();
  for (const auto& r : m.Rules) w.value(r);
  w.endArray();
  w.key("Turns").beginArray();
  for (const auto& t : m.Turns) writeLine(w, t);
  w.endArray();
  w.key("Episodes").beginObject();
  for (const auto& [key, t] : m.Episodes) writeTime(w.key(key), t);
  w.endObject();
  w.key("Pending").beginObject();
  for (const auto& [key, p] : m.Pending) writePending(w.key(key), p);
  w.endObject();
  w.endObject();
  return w.take();
}

core::Result<agentMemory> decodeMemory(std::string_view json) {
  auto j = core::parseOrderedJSON(json);
  if (!j.ok()) return core::Error::New("agent memory: not JSON");
  // Only BadMemory becomes an error value; other exceptions pass through to the caller.
  try {
    return memoryOf(*j);
  } catch (const BadMemory& e) {
    return core::Error::New("agent memory: wrong value for " + e.what);
  }
}

std::string encodeLine(const agentLine& line) {
  JsonWriter w(256);
  writeLine(w, line);
  return w.take();
}

// The hash covers the exact bytes of the compact array, so another element order, or the scope as
// a string, would give a new name and the existing file would no longer be found. The camera's own
// ID is not part of it: cameras with the same connector and scope share one memory.
std::string agentScope(int64_t scope, const link::Record<link::Camera>& camera) {
  const ojson key = ojson::array({"zederez", camera.data.connectorId, scope});
  return core::sha256Hex(core::dumpJSON(key)) + ".mem";
}

std::string memoryFolder(const std::string& dataDir) {
  return core::joinPath(dataDir, "agent-memory");
}

std::string memoryPath(const std::string& dataDir, int64_t scope,
                       const link::Record<link::Camera>& camera) {
  return core::joinPath(memoryFolder(dataDir), agentScope(scope, camera));
}

// Duplicates are looked for before the limits, so repeating a saved rule when the list is full is
// answered as a duplicate. The byte total counts the new text untrimmed: with 3000 bytes saved, a
// text of 1096 bytes still fits and one of 1097 is refused.
std::string agentMemory::addInstruction(std::string_view text, std::string_view locale) {
  const bool pl = isPolish(locale);
  const std::string wanted = unicodeLower(core::trim(text));
  size_t bytes = text.size();
  for (const auto& rule : Rules) {
    if (unicodeLower(core::trim(rule)) == wanted) {
      return pl ? "Ta instrukcja jest ju\xC5\xBC zapisana." : "This instruction is already saved.";
    }
    bytes += rule.size();
  }
  if (Rules.size() >= kMaxRules || bytes > kMaxRuleBytes) {
    // The Polish literal is broken after \x9B and \x82 because a hex escape takes in every hex
    // digit that follows, and the next letters, "c" and "a", are hex digits. Joining the pieces
    // would change the bytes.
    return pl ? "Pami\xC4\x99\xC4\x87 mie\xC5\x9B"
                "ci do 20 instrukcji i 4 KB tekstu. Nowa "
                "instrukcja nie zosta\xC5\x82"
                "a zapisana."
              : "Memory holds up to 20 instructions and 4 KB of text. The new instruction was not "
                "saved.";
  }
  // recordAgentObservation compares this number, so an observation carrying the value from before
  // the change is dropped.
  ++Generation;
  Rules.emplace_back(text);
  return pl ? "Zapisano." : "Saved.";
}

// Each new time is recorded, so an episode can stretch: reports at 10:00, 10:04 and 10:08 are one
// episode, as the last is 4 minutes from its neighbour though 8 from the first. The window is
// exclusive: exactly 5 minutes apart is a new episode.
bool agentMemory::sameEpisode(const std::string& key, core::WallTime at) {
  auto& history = EpisodeHistory[key];
  // A key that has a latest time but no history starts from that time, so the earlier report still
  // counts in the comparison.
  if (history.empty()) {
    if (auto it = Episodes.find(key); it != Episodes.end()) history.push_back(it->second);
  }
  // An exact repeat returns before the push, so it adds no second copy.
  if (std::find(history.begin(), history.end(), at) != history.end()) return true;
  const bool same = std::any_of(history.begin(), history.end(), [&](core::WallTime t) {
    // Reports can come out of order, so the earlier time is subtracted from the later one.
    const core::Duration d = t > at ? t - at : at - t;
    return d < kEpisodeWindow;
  });
  history.push_back(at);
  // The latest time only moves forward; a late report of an older moment goes into the history
  // alone.
  if (auto it = Episodes.find(key); it == Episodes.end() || it->second < at) Episodes[key] = at;
  return same;
}

// A turn goes if even one camera in it is gone or has another revision; a turn without views
// stays. Journal and pending entries are judged by their single camera. An empty `views` thus
// removes the whole journal, all pending notices and each turn that names a camera. Rules,
// bindings and episodes are not touched.
bool agentMemory::pruneViews(const std::map<std::string, int64_t>& views) {
  auto visible = [&](const std::string& id, int64_t revision) {
    auto it = views.find(id);
    return it != views.end() && it->second == revision;
  };
  const size_t before = Turns.size() + Journal.size() + Pending.size();
  std::erase_if(Turns, [&](const agentLine& t) {
    return std::any_of(t.views.begin(), t.views.end(),
                       [&](const auto& v) { return !visible(v.first, v.second); });
  });
  std::erase_if(Journal,
                [&](const agentObservation& o) { return !visible(o.CameraID, o.Revision); });
  std::erase_if(Pending,
                [&](const auto& p) { return !visible(p.second.cameraId, p.second.revision); });
  return Turns.size() + Journal.size() + Pending.size() < before;
}

// The clean-up runs before `change`, so the callback sees no expired entries. Dropping old
// episodes is not by itself a reason to write; the next load simply drops them again.
core::Result<agentMemory> loadMemory(link::Sealer& sealer, const std::string& path,
                                     core::WallTime now, const MemoryChange& change) {
  struct stat st {};
  // Checks the stored size before anything is read; the content that comes back is measured again
  // below. A failing stat is left for the read to report.
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMemoryFileLimit) {
    return kInvalidAgentMemory;
  }
  agentMemory m;
  auto bytes = sealer.readProtectedFile(path);
  // A missing file is the one read error that means empty memory. Any other error returns here,
  // before the write below could replace the file with an empty memory.
  if (bytes.ok()) {
    if (bytes->size() > kMemoryFileLimit) return kInvalidAgentMemory;
    m = ZTRY(decodeMemory(*bytes));
  } else if (!core::isNotExist(bytes.error())) {
    return bytes.error();
  }

  // Episodes: keys not reported for an hour go, and so do old times of the rest.
  const core::WallTime episodeCut = now - kEpisodeAge;
  for (auto it = m.Episodes.begin(); it != m.Episodes.end();) {
    if (it->second < episodeCut) {
      // The history goes first because `it->first` is no longer valid once the entry is erased.
      m.EpisodeHistory.erase(it->first);
      it = m.Episodes.erase(it);
    } else {
      ++it;
    }
  }
  // Also covers keys that have a history but no latest time. A time exactly one hour old is kept.
  for (auto it = m.EpisodeHistory.begin(); it != m.EpisodeHistory.end();) {
    std::erase_if(it->second, [&](core::WallTime t) { return t < episodeCut; });
    it = it->second.empty() ? m.EpisodeHistory.erase(it) : std::next(it);
  }

  const size_t turns = m.Turns.size();
  std::erase_if(m.Turns, [&](const agentLine& t) { return now - t.at >= kTurnAge; });
  const bool droppedTurns = m.Turns.size() != turns;

  // The entries are cleared only after the journal took them. If that fails, the function returns
  // without writing and the list stays in the file for the next load.
  const bool migrated = !m.Journal.empty();
  if (migrated) {
    ZCHECK(migrateJournal(sealer, path + ".journal", m.Journal, now));
    m.Journal.clear();
  }

  // An empty callback makes this a plain load, though the clean-up above can still cause a write.
  const bool changed = change ? change(m) : false;
  if (changed || migrated || droppedTurns) {
    // Runs after `change` so that turns it added count: of 30 turns, the first 6 go.
    if (m.Turns.size() > kMaxTurns) m.Turns.erase(m.Turns.begin(), m.Turns.end() - kMaxTurns);
    // The protected file creates agent-memory/ with mode 0700 and the file with 0600.
    ZCHECK(sealer.writeProtectedFile(path, encodeMemory(m)));
  }
  return m;
}

std::string watcherPendingKey(const std::string& cameraId) { return "watcher:" + cameraId; }

// The two keys let a watcher's notice and another one for the same camera wait side by side in
// Pending without overwriting each other.
std::string pendingKey(const core::Context& ctx, const std::string& cameraId) {
  return inference::agentRole(ctx) == inference::kRoleWatcher ? watcherPendingKey(cameraId)
                                                              : cameraId;
}

// Walks back from the newest turn and stops at the first that does not fit, even if an older one
// would, so the history has no gaps. With 28000 bytes used, a turn of 700 ends it. Sizes are taken
// after the fields are cleared and the text is cut.
std::vector<agentLine> agentHistory(const std::vector<agentLine>& turns) {
  std::vector<agentLine> picked;
  size_t total = 0;
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    agentLine copy = *it;
    copy.views.clear();
    copy.instruction.clear();
    copy.hasAnswer = false;
    copy.text = std::string(core::utf16Cut(copy.text, kHistoryTextUnits));
    const size_t size = encodeLine(copy).size();
    if (total + size > kHistoryBytes) break;
    total += size;
    picked.push_back(std::move(copy));
  }
  std::reverse(picked.begin(), picked.end());
  return picked;
}

}  // namespace zederez::memory
