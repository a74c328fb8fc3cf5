/*
 * Keeps camera observations as protected JSON files, one per UTC day inside a hashed directory per
 * camera and revision, and reads, prunes, ranks and cites them. Both writers, `appendJournal` and
 * `migrateJournal`, load a whole day through `readDay`, change the list in memory and store it
 * again through `writeDay`, so two unsynchronized writers could lose each other's entries. File
 * choice rests on day names that sort as text in date order. Storage uses UTC dates, while search
 * bounds given as dates and the texts shown to people use local time.
 */
#include "memory/camera_agent_journal.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/digest.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "link/protected_file.h"
#include "memory/json_read.h"
#include "memory/json_writer.h"
#include "memory/unicode_text.h"

namespace zederez::memory {
namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

core::Error decodeError(std::string_view what) {
  return core::Error::New("invalid journal: " + std::string(what));
}

// A UTC calendar date as "YYYY-MM-DD".
std::string utcDate(core::WallTime t) {
  // Flooring, unlike truncation, also puts times before 1970 on the right day. The zero padding
  // makes text order equal date order, which `readJournal` and `pruneJournal` need when they
  // compare names.
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{days};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// Floors to whole seconds before converting, so a fraction can't round into the next minute or
// day. `localtime_r` fills the caller's struct and so avoids the static buffer shared by
// `localtime`.
struct tm localParts(core::WallTime t) {
  const time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  localtime_r(&tt, &tm);
  return tm;
}

// Temporary files of interrupted atomic writes: "<name>.tmp" or the core's ".<name>.tmp-XXXXXX".
bool leftoverName(std::string_view name) {
  return name.ends_with(".tmp") || name.find(".tmp-") != std::string_view::npos;
}

// A missing file is an empty day, but every other failure is passed on. If an unreadable day also
// came back empty, `appendJournal` would replace its contents with a single new entry.
core::Result<std::vector<agentObservation>> readDay(link::Sealer& sealer, const std::string& path) {
  auto bytes = sealer.readProtectedFile(path);
  if (!bytes.ok()) {
    if (core::isNotExist(bytes.error())) return std::vector<agentObservation>{};
    return bytes.error();
  }
  return decodeObservations(*bytes);
}

core::Error writeDay(link::Sealer& sealer, const std::string& path,
                     const std::vector<agentObservation>& list) {
  // A day without observations has no file at all, which `readDay` turns back into an empty list.
  if (list.empty()) return core::removeFile(path);
  return sealer.writeProtectedFile(path, encodeObservations(list));
}

std::string cameraDir(const std::string& dir, const agentObservation& o) {
  return core::joinPath(dir, journalCamera(o.Revision, o.CameraID));
}

// Cuts at the first ": ", so "Door: a car: red" gives "a car: red". Text without the separator
// comes back whole.
std::string afterCameraName(std::string_view text) {
  const size_t p = text.find(": ");
  return std::string(p == std::string_view::npos ? text : text.substr(p + 2));
}

}  // namespace

// Writes into the caller's writer so that the list can be nested in a larger document;
// `encodeObservations` is the standalone form.
void writeObservations(JsonWriter& w, const std::vector<agentObservation>& list) {
  w.beginArray();
  for (const auto& o : list) {
    w.beginObject().key("cameraId").value(o.CameraID).key("revision").value(o.Revision);
    w.key("at").value(core::formatRFC3339(o.At)).key("text").value(o.Text).endObject();
  }
  w.endArray();
}

std::string encodeObservations(const std::vector<agentObservation>& list) {
  JsonWriter w(64 + list.size() * 160);
  writeObservations(w, list);
  return w.take();
}

core::Result<std::vector<agentObservation>> decodeObservations(std::string_view json) {
  auto a = core::parseOrderedJSON(json);
  if (!a.ok()) return decodeError("not JSON");
  return observationsOf(*a);
}

core::Result<std::vector<agentObservation>> observationsOf(const nlohmann::ordered_json& a) {
  std::vector<agentObservation> out;
  // JSON null counts as an empty list, whereas any other value that isn't an array is an error.
  if (a.is_null()) return out;
  if (!a.is_array()) return decodeError("not a list");
  out.reserve(a.size());
  for (const auto& j : a) {
    if (!j.is_object()) return decodeError("entry is not an object");
    agentObservation o;
    for (const auto& [key, v] : j.items()) {
      // A null member keeps the field's default, as does a missing one. Keys not tested below are
      // ignored.
      if (v.is_null()) continue;
      if (key == "cameraId" || key == "text") {
        if (!v.is_string()) return decodeError(key);
        (key == "text" ? o.Text : o.CameraID) = v.get_ref<const std::string&>();
      } else if (key == "revision") {
        if (!v.is_number_integer()) return decodeError(key);
        o.Revision = v.get<int64_t>();
      } else if (key == "at") {
        if (!v.is_string()) return decodeError(key);
        auto t = core::parseRFC3339(v.get_ref<const std::string&>());
        if (!t.ok()) return decodeError(key);
        o.At = *t;
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Hashing turns any camera ID into a fixed 64-character name, so slashes or dots in an ID can't
// change the path. The colon keeps pairs apart: revision 1 with camera "2:a" hashes "1:2:a",
// revision 12 with camera "a" hashes "12:a".
std::string journalCamera(int64_t revision, std::string_view cameraId) {
  return core::sha256Hex(std::to_string(revision) + ":" + std::string(cameraId));
}

std::string journalDay(core::WallTime t) { return utcDate(t); }

// An observation exactly 30 days old is already outside. `readJournal` and `pruneJournal` repeat
// this edge as `At <= oldest`, so the three have to change together.
bool inJournalWindow(core::WallTime at, core::WallTime now) {
  return at > now - kJournalRetention && at <= now;
}

core::Error appendJournal(link::Sealer& sealer, const std::string& dir, const agentObservation& obs,
                          core::WallTime now) {
  if (!inJournalWindow(obs.At, now)) return {};
  const std::string cam = cameraDir(dir, obs);
  const std::string path = core::joinPath(cam, utcDate(obs.At));
  auto day = ZTRY(readDay(sealer, path));
  // The previous day matters only while today's file is empty and the time is within five minutes
  // after UTC midnight. At 00:03, `before` is 23:58 yesterday, so a note from 23:59 is found and
  // the new one is dropped. At 00:05 `before` is still today and no second file is read.
  if (day.empty()) {
    const core::WallTime before = obs.At - kJournalSpacing;
    if (utcDate(before) != utcDate(obs.At)) {
      auto prev = ZTRY(readDay(sealer, core::joinPath(cam, utcDate(before))));
      if (!prev.empty() && obs.At - prev.back().At < kJournalSpacing) return {};
    }
  } else if (obs.At - day.back().At < kJournalSpacing) {
    return {};
  }
  day.push_back(obs);
  // The directory is created after the spacing checks, so a dropped observation leaves nothing on
  // disk.
  ZCHECK(core::makeDirs(cam, core::kDirMode));
  return writeDay(sealer, path, day);
}

core::Error migrateJournal(link::Sealer& sealer, const std::string& dir,
                           const std::vector<agentObservation>& list, core::WallTime now) {
  // camera directory -> day -> observations
  std::map<std::string, std::map<std::string, std::vector<agentObservation>>> groups;
  // Grouping first means each day file is read and written once, however many entries it receives.
  for (const auto& o : list) {
    if (!inJournalWindow(o.At, now)) continue;
    groups[journalCamera(o.Revision, o.CameraID)][utcDate(o.At)].push_back(o);
  }
  for (auto& [camName, days] : groups) {
    const std::string cam = core::joinPath(dir, camName);
    ZCHECK(core::makeDirs(cam, core::kDirMode));
    for (auto& [date, add] : days) {
      const std::string path = core::joinPath(cam, date);
      auto day = ZTRY(readDay(sealer, path));
      // Stored entries go in front of the added ones, and the stable sort keeps that order for
      // equal times. `std::unique` keeps the first of each run, so the stored entry wins.
      // Repeating a migration that stopped halfway therefore adds no duplicates.
      day.insert(day.end(), add.begin(), add.end());
      std::stable_sort(day.begin(), day.end(),
                       [](const auto& a, const auto& b) { return a.At < b.At; });
      day.erase(std::unique(day.begin(), day.end(),
                            [](const auto& a, const auto& b) { return a.At == b.At; }),
                day.end());
      ZCHECK(writeDay(sealer, path, day));
    }
  }
  return {};
}

core::Result<std::vector<agentObservation>> readJournal(
    link::Sealer& sealer, const std::string& dir, const std::map<std::string, int64_t>& cameras,
    core::WallTime from, core::WallTime to, core::WallTime now) {
  const core::WallTime oldest = now - kJournalRetention;
  const core::WallTime lower = std::max(from, oldest);
  const core::WallTime upper = std::min(to, now);
  std::vector<agentObservation> out;
  // Covers a reversed range, a start in the future and an end before the window.
  if (upper < lower) return out;
  const std::string firstDay = utcDate(lower), lastDay = utcDate(upper);
  for (const auto& [id, revision] : cameras) {
    const std::string cam = core::joinPath(dir, journalCamera(revision, id));
    std::error_code ec;
    fs::directory_iterator it(cam, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) continue;
      return core::pathError("open", cam, ec.value());
    }
    std::vector<std::string> days;
    // A failed `increment` sets `ec` and turns the iterator into the end iterator, which ends the
    // loop. The check after the loop is what reports such a failure.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return core::pathError("readdir", cam, ec.value());
      const std::string name = it->path().filename().string();
      // Ten-character names are compared as text with the first and last day, so files outside the
      // range are never decrypted or parsed.
      if (name.size() != 10 || name < firstDay || name > lastDay) continue;
      std::error_code sec;
      if (!it->is_regular_file(sec) || sec) continue;
      days.push_back(name);
    }
    if (ec) return core::pathError("readdir", cam, ec.value());
    for (const auto& name : days) {
      auto day = ZTRY(readDay(sealer, core::joinPath(cam, name)));
      for (auto& o : day) {
        // Entries are matched against the requested camera and revision as well, not just against
        // the directory they were found in.
        if (o.CameraID != id || o.Revision != revision) continue;
        // `lower` is inclusive and may equal `oldest`, which lies outside the window, hence the
        // separate test.
        if (o.At <= oldest || o.At < lower || o.At > upper) continue;
        out.push_back(std::move(o));
      }
    }
  }
  // Directory listings have no defined order and cameras are read one after another, so time order
  // across the result comes from this sort alone.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.At != b.At) return a.At < b.At;
    return a.CameraID < b.CameraID;
  });
  return out;
}

core::Error pruneJournal(link::Sealer& sealer, const std::string& dir,
                         const std::set<std::string>* keep, core::WallTime now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return core::pathError("open", dir, ec.value());
  }
  // Names are collected before anything is deleted, because removing entries during a listing
  // leaves it unspecified whether the iterator still reports them.
  std::vector<std::string> remove, cameras;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code sec;
    // A symbolic link to a directory doesn't count as a directory here and goes on the removal
    // list.
    const bool isDir = it->is_directory(sec) && !sec && !it->is_symlink(sec);
    if (!isDir || (keep && !keep->contains(name))) {
      remove.push_back(name);
    } else {
      cameras.push_back(name);
    }
  }
  if (ec) return core::pathError("readdir", dir, ec.value());
  for (const auto& name : remove) ZCHECK(core::removeAll(core::joinPath(dir, name)));
  // With `keep`, the surviving directories are left as they are and no day file is opened. An
  // empty set removes every entry.
  if (keep) return {};

  const core::WallTime oldest = now - kJournalRetention;
  const std::string edge = utcDate(oldest);
  for (const auto& camName : cameras) {
    const std::string cam = core::joinPath(dir, camName);
    std::vector<std::string> files;
    fs::directory_iterator d(cam, ec);
    if (ec) return core::pathError("open", cam, ec.value());
    for (; d != fs::directory_iterator(); d.increment(ec)) {
      if (ec) break;
      files.push_back(d->path().filename().string());
    }
    if (ec) return core::pathError("readdir", cam, ec.value());
    for (const auto& name : files) {
      const std::string path = core::joinPath(cam, name);
      // The date comparison alone would miss newer leftovers: "2026-01-02.tmp" sorts after
      // "2026-01-02".
      if (name < edge || leftoverName(name)) {
        ZCHECK(core::removeAll(path));
      } else if (name == edge) {
        // Only the day containing the cutoff can hold both expired and valid entries, so it is the
        // one file that must be read. It is rewritten if something expired, and `writeDay` deletes
        // it when nothing remains.
        auto day = ZTRY(readDay(sealer, path));
        const size_t before = day.size();
        std::erase_if(day, [&](const agentObservation& o) { return o.At <= oldest; });
        if (day.size() != before) ZCHECK(writeDay(sealer, path, day));
      }
    }
  }
  return {};
}

// Both branches build the same shape: "Red, car!" becomes " red car ", and text without words
// becomes two blanks. The result thus has at least two characters, which `rankJournal` relies on.
std::string journalWords(std::string_view text) {
  std::string out = " ";
  // ASCII text (most observations): letters and digits are the only L and N characters.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    out.reserve(text.size() + 2);
    bool inWord = false;
    for (char c : text) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
      if (alnum) {
        // The separator is added when a new word starts, so runs of punctuation give one blank and
        // the leading blank isn't doubled.
        if (!inWord && out.size() > 1) out.push_back(' ');
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      }
      inWord = alnum;
    }
    out.push_back(' ');
    return out;
  }
  for (const std::string& run : letterNumberRuns(text)) {
    if (out.size() > 1) out.push_back(' ');
    out += unicodeLower(run);
  }
  out.push_back(' ');
  return out;
}

std::vector<agentObservation> rankJournal(const std::vector<agentObservation>& list,
                                          const std::vector<std::string>& terms) {
  constexpr size_t kMaxHits = 6;
  if (terms.empty()) {
    if (list.size() <= kMaxHits) return list;
    std::vector<agentObservation> out;
    // Spreads six indexes from the first to the last entry: 11 entries give 0, 2, 4, 6, 8 and 10.
    // The early return guarantees at least seven entries, so no index repeats.
    for (size_t i = 0; i < kMaxHits; ++i) out.push_back(list[i * (list.size() - 1) / 5]);
    return out;
  }
  std::vector<std::string> kept;
  for (const auto& t : terms) {
    std::string w = journalWords(t);
    // Subtracts the two outer blanks and drops terms with fewer than two bytes left, such as "a"
    // or "!". Comparing the normalized form also merges "Car" with "car!".
    if (w.size() - 2 < 2) continue;
    if (std::find(kept.begin(), kept.end(), w) != kept.end()) continue;
    kept.push_back(std::move(w));
  }
  // Terms that were given but are all unusable yield no hits, not the evenly spaced sample.
  if (kept.empty()) return {};

  struct hit {
    const agentObservation* note;
    std::vector<size_t> matches;
    double score = 0;
  };
  std::vector<hit> hits;
  std::vector<size_t> counts(kept.size(), 0);
  for (const auto& o : list) {
    // The camera's name is cut off first; otherwise a term such as "door" would match every note
    // of a camera called "Door". The blanks around each term keep " car " from matching inside "
    // scarf ".
    const std::string words = journalWords(afterCameraName(o.Text));
    hit h{&o, {}, 0};
    for (size_t k = 0; k < kept.size(); ++k) {
      if (words.find(kept[k]) != std::string::npos) {
        h.matches.push_back(k);
        ++counts[k];
      }
    }
    if (!h.matches.empty()) hits.push_back(std::move(h));
  }
  const double n = static_cast<double>(list.size());
  // Scoring needs a second pass because `counts` is complete only after all notes are scanned.
  // With 10 notes, a term found in one adds log(11), about 2.40, and a term found in five adds
  // log(3), about 1.10, so one rare term outweighs two common ones. Every recorded match has a
  // count of at least 1, so the division is defined.
  for (auto& h : hits) {
    for (size_t k : h.matches) h.score += std::log(1.0 + n / static_cast<double>(counts[k]));
  }
  std::stable_sort(hits.begin(), hits.end(), [](const hit& a, const hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.note->At > b.note->At;
  });
  std::vector<agentObservation> out;
  for (const auto& h : hits) {
    if (out.size() == kMaxHits) break;
    // Equal texts score equally and the newer sorts first, so the latest of several identical
    // notes from a camera is kept.
    const bool dup = std::any_of(out.begin(), out.end(), [&](const agentObservation& o) {
      return o.CameraID == h.note->CameraID && o.Text == h.note->Text;
    });
    if (!dup) out.push_back(*h.note);
  }
  return out;
}

core::Result<core::WallTime> journalBound(std::string_view text, bool end, core::WallTime now) {
  if (text.empty()) return end ? now : now - kJournalRetention;
  int y = 0;
  unsigned mo = 0, d = 0;
  char tail = 0;
  const std::string s(text);
  // The `%c` must find nothing, so `sscanf` has to return exactly 3. The digit check rejects
  // blanks and signs that `sscanf` would accept, as in "2026- 1- 2". Text of another shape falls
  // through to the RFC 3339 parser, while an impossible date such as 2026-02-30 is an error here.
  if (s.size() == 10 && s[4] == '-' && s[7] == '-' &&
      std::sscanf(s.c_str(), "%4d-%2u-%2u%c", &y, &mo, &d, &tail) == 3 &&
      std::all_of(s.begin(), s.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); })) {
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                          std::chrono::day(d)};
    if (!ymd.ok()) return core::Error::New("invalid journal date");
    auto midnight = [](std::chrono::year_month_day day) -> core::WallTime {
      struct tm tm {};
      tm.tm_year = static_cast<int>(day.year()) - 1900;
      tm.tm_mon = static_cast<int>(static_cast<unsigned>(day.month())) - 1;
      tm.tm_mday = static_cast<int>(static_cast<unsigned>(day.day()));
      // Lets `mktime` work out whether daylight saving time applies on that date.
      tm.tm_isdst = -1;
      return std::chrono::system_clock::from_time_t(mktime(&tm));
    };
    if (!end) return midnight(ymd);
    // The end is found from the next local midnight because a day with a clock change isn't 24
    // hours long. Going through `sys_days` carries over months, so 2026-01-31 leads to 2026-02-01.
    const std::chrono::year_month_day next{std::chrono::sys_days(ymd) + std::chrono::days(1)};
    return midnight(next) - std::chrono::nanoseconds(1);
  }
  return core::parseRFC3339(text);
}

std::string withJournalSources(std::string_view answer, const std::vector<agentObservation>& used,
                               std::string_view locale) {
  std::vector<std::string> sources;
  for (const auto& o : used) {
    const size_t p = o.Text.find(": ");
    std::string label = p == std::string::npos ? o.CameraID : o.Text.substr(0, p);
    label = std::string(core::utf16Cut(label, 80));
    std::string source = label + " \xC2\xB7 " + localMinute(o.At);
    // Sources are compared after formatting, so two notes from one camera in the same minute are
    // cited once.
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
      sources.push_back(std::move(source));
    }
  }
  std::string footer = "\n\n";
  footer += locale == "pl" ? "Dziennik" : "Journal";
  footer += " \xE2\x80\x94 ";
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i) footer += ", ";
    footer += sources[i];
  }
  // The footer is measured first and the answer gives way: a footer of 60 units leaves 1940 for
  // the answer. The comparison keeps the unsigned subtraction from wrapping.
  const size_t footerUnits = core::utf16Count(footer);
  const size_t room = footerUnits >= 2000 ? 0 : 2000 - footerUnits;
  std::string out(core::utf16Cut(answer, room));
  out += footer;
  return out;
}

std::string localMinute(core::WallTime t) {
  struct tm tm = localParts(t);
  char buf[32];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

std::string localDate(core::WallTime t) {
  struct tm tm = localParts(t);
  char buf[32];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

std::string localRFC3339(core::WallTime t) {
  struct tm tm = localParts(t);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // The difference from the floored second is never negative, even before 1970. Trimming turns
  // .250000000 into ".25" and stops at a nonzero digit because zero was excluded.
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  if (nanos > 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is printed separately and the parts use the absolute offset in seconds: -12600 gives
  // "-03:30".
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + buf;
}

}  // namespace zederez::memory
