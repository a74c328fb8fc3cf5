// The observation journal: what the Agent saw, one short text per camera at most every five
// minutes, kept 30 days. A scope's journal is a directory ("<scope>.mem.journal"), holding one
// directory per camera and revision (`journalCamera`) with one protected file per UTC day
// ("YYYY-MM-DD", a JSON list in time order).
//
//   ZCHECK(memory::appendJournal(sealer, dir, obs, now));            // five-minute rule
//   auto seen = ZTRY(memory::readJournal(sealer, dir, {{"cam", 3}}, from, to, now));
//   auto best = memory::rankJournal(seen, {"car", "samochód"});      // at most 6
//
// None of these functions locks: callers hold the camera agent's disk lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace zederez::link {
class Sealer;
}

namespace zederez::memory {

// JSON keys: "cameraId", "revision", "at" (RFC 3339 with fractional seconds), "text".
struct agentObservation {
  std::string CameraID;
  int64_t Revision = 0;
  core::WallTime At{};
  std::string Text;  // the camera's name, ": ", the observation
  bool operator==(const agentObservation&) const = default;
};

inline constexpr core::Duration kJournalRetention = std::chrono::hours(24 * 30);
inline constexpr core::Duration kJournalSpacing = std::chrono::minutes(5);
inline constexpr size_t kObservationMaxChars = 600;

class JsonWriter;

// Compact JSON list of observations, and its strict inverse (a wrong member type is an error).
void writeObservations(JsonWriter& w, const std::vector<agentObservation>& list);
std::string encodeObservations(const std::vector<agentObservation>& list);
core::Result<std::vector<agentObservation>> decodeObservations(std::string_view json);

// Lowercase hex SHA-256 of "<revision>:<camera id>": the camera's directory in a journal.
std::string journalCamera(int64_t revision, std::string_view cameraId);
// "YYYY-MM-DD" of `t` in UTC: the day file an observation belongs to.
std::string journalDay(core::WallTime t);
// True when `at` lies in the retention window: after now minus 30 days, not after now.
bool inJournalWindow(core::WallTime at, core::WallTime now);

// Adds `obs` to its day file unless it falls outside the window or the camera's previous
// observation is less than five minutes older (looking into the previous UTC day when needed).
core::Error appendJournal(link::Sealer& sealer, const std::string& dir, const agentObservation& obs,
                          core::WallTime now);
// Merges `list` into the day files without the five-minute rule: sorted by time, an entry with the
// same time as the one before it dropped, entries outside the window ignored.
core::Error migrateJournal(link::Sealer& sealer, const std::string& dir,
                           const std::vector<agentObservation>& list, core::WallTime now);
// The observations of `cameras` (camera ID -> revision) between `from` and `to` (inclusive, cut to
// the window), by time, ties by camera ID. A missing camera directory reads as empty; any other
// listing or reading failure fails the whole read.
core::Result<std::vector<agentObservation>> readJournal(
    link::Sealer& sealer, const std::string& dir, const std::map<std::string, int64_t>& cameras,
    core::WallTime from, core::WallTime to, core::WallTime now);
// With `keep`: removes every entry of `dir` that is not a directory named in `keep`. Without:
// removes stray files, interrupted writes and day files older than the window, and rewrites the
// day on the window's edge without its expired observations.
core::Error pruneJournal(link::Sealer& sealer, const std::string& dir,
                         const std::set<std::string>* keep, core::WallTime now);

// Lower-cased words (Unicode letters and numbers) joined by single blanks, with a blank before
// and after: " a red car ". Whole words and phrases match by substring search on this form.
std::string journalWords(std::string_view text);
// At most six observations that best match `terms` (rarer terms weigh more; newer first on equal
// scores); without terms six evenly spaced ones.
std::vector<agentObservation> rankJournal(const std::vector<agentObservation>& list,
                                          const std::vector<std::string>& terms);
// A search bound: "" is now minus 30 days (start) or now (end); a date "YYYY-MM-DD" is its local
// midnight (start) or the last nanosecond of that local day (end); anything else must be an
// RFC 3339 timestamp.
core::Result<core::WallTime> journalBound(std::string_view text, bool end, core::WallTime now);
// `answer` cut so that it and the footer "\n\nJournal — <camera> · <local time>, ..." fit in 2000
// UTF-16 code units, with the footer appended ("Dziennik" for the locale "pl").
std::string withJournalSources(std::string_view answer, const std::vector<agentObservation>& used,
                               std::string_view locale);

// Local-time texts of the journal: "2026-01-02 03:04" and "2026-01-02".
std::string localMinute(core::WallTime t);
std::string localDate(core::WallTime t);
// RFC 3339 with nanoseconds (trailing zeros dropped) and the local zone's offset.
std::string localRFC3339(core::WallTime t);

}  // namespace zederez::memory
