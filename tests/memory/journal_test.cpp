/*
 * Exercises the camera journal: observations are stored in sealed files, one directory per camera
 * revision and one file per UTC day, then read back, pruned, ranked and cited. Storage tests write
 * through appendJournal or migrateJournal, usually check through readJournal, and take the time
 * from the fixture's clock, which some of them move. The remaining tests need no files: they feed
 * word splitting, ranking, date bounds and the sources footer directly. Those that depend on local
 * time run under a pinned time zone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "core/files.h"
#include "diagnostics/diagnostics.h"
#include "link/protected_file.h"
#include "memory/camera_agent_journal.h"
#include "memory/memory_fixture.h"
#include "support/scoped_env.h"

namespace zederez::memory {
namespace {

using namespace std::chrono_literals;
using test::at;
using test::obs;
using ::testing::ElementsAre;

// Keeps list order, so ElementsAre on the result checks sorting as well as content.
std::vector<core::WallTime> times(const std::vector<agentObservation>& list) {
  std::vector<core::WallTime> out;
  for (const auto& o : list) out.push_back(o.At);
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  // `cams` maps a camera ID to the one revision to read. The default-constructed start time leaves
  // the range open towards the past; the end is the fixture's current time.
  core::Result<std::vector<agentObservation>> readAll(std::map<std::string, int64_t> cams = {
                                                          {"cam", 1}}) {
    return readJournal(f.sealer, f.journal(), cams, core::WallTime{}, f.now(), f.now());
  }
  test::MemoryFixture f;
};

// Within five minutes of the last kept entry an append stores nothing yet still reports success.
// The gap runs from the kept entry: t0 + 300s is only 1s after the dropped t0 + 299s, but a full
// 300s after t0, and is stored.
TEST_F(JournalTest, FiveMinuteRuleKeepsOneObservationPerCamera) {
  const core::WallTime t0 = f.now() - 1h;
  ASSERT_TRUE(appendJournal(f.sealer, f.journal(), obs("cam", 1, t0, "Cam: a"), f.now()).ok());
  ASSERT_TRUE(
      appendJournal(f.sealer, f.journal(), obs("cam", 1, t0 + 299s, "Cam: b"), f.now()).ok());
  ASSERT_TRUE(
      appendJournal(f.sealer, f.journal(), obs("cam", 1, t0 + 300s, "Cam: c"), f.now()).ok());
  // Another camera, and the same camera at another revision, have journals of their own.
  ASSERT_TRUE(
      appendJournal(f.sealer, f.journal(), obs("other", 1, t0 + 10s, "O: d"), f.now()).ok());
  ASSERT_TRUE(
      appendJournal(f.sealer, f.journal(), obs("cam", 2, t0 + 10s, "Cam: e"), f.now()).ok());

  // Revision 1 alone is read, so the entry at t0 + 10s under revision 2 must not appear.
  auto cam = readAll();
  ASSERT_TRUE(cam.ok()) << cam.error().text();
  EXPECT_THAT(times(*cam), ElementsAre(t0, t0 + 300s));
  auto both = readAll({{"cam", 1}, {"other", 1}});
  ASSERT_TRUE(both.ok());
  // Entries of several cameras come back merged by time, not grouped by camera.
  EXPECT_THAT(times(*both), ElementsAre(t0, t0 + 10s, t0 + 300s));
}

// 00:02 would be the first entry in its own day file, but it lies 4 minutes after 23:58 on the day
// before and is dropped. 00:03 makes it exactly 5 minutes and stays. An append that looked only at
// the current day's file would fail here.
TEST_F(JournalTest, FiveMinuteRuleLooksIntoThePreviousUTCDay) {
  // Puts all three observations in the past, since future ones are not stored.
  f.clock.setWall(at("2026-03-10T08:00:00Z"));
  ASSERT_TRUE(appendJournal(f.sealer, f.journal(),
                            obs("cam", 1, at("2026-03-09T23:58:00Z"), "C: a"), f.now())
                  .ok());
  ASSERT_TRUE(appendJournal(f.sealer, f.journal(),
                            obs("cam", 1, at("2026-03-10T00:02:00Z"), "C: b"), f.now())
                  .ok());
  ASSERT_TRUE(appendJournal(f.sealer, f.journal(),
                            obs("cam", 1, at("2026-03-10T00:03:00Z"), "C: c"), f.now())
                  .ok());
  auto list = readAll();
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(times(*list), ElementsAre(at("2026-03-09T23:58:00Z"), at("2026-03-10T00:03:00Z")));
}

// Entries out of range are skipped silently, with a success result, by both append and migration.
// The age limit is exclusive: exactly 30 days old is already too old. The other end is inclusive:
// an entry stamped with the current time is kept.
TEST_F(JournalTest, NothingFromTheFutureOrOutsideThirtyDays) {
  for (core::WallTime t : {f.now() + 1s, f.now() - 31 * 24h, f.now() - 30 * 24h}) {
    ASSERT_TRUE(appendJournal(f.sealer, f.journal(), obs("cam", 1, t, "C: x"), f.now()).ok());
  }
  ASSERT_TRUE(migrateJournal(
                  f.sealer, f.journal(),
                  {obs("cam", 1, f.now() + 1s, "C: y"), obs("cam", 1, f.now() - 31 * 24h, "C: z")},
                  f.now())
                  .ok());
  // Not even the journal directory may be created when there is nothing to store.
  EXPECT_FALSE(core::exists(f.journal()));
  ASSERT_TRUE(appendJournal(f.sealer, f.journal(), obs("cam", 1, f.now(), "C: now"), f.now()).ok());
  auto list = readAll();
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(times(*list), ElementsAre(f.now()));
}

// The batch is deliberately unsorted and spans two days. t0 + 10s and t0 + 60s both survive
// although they fall within five minutes of t0, which an append would refuse.
TEST_F(JournalTest, MigrationSortsMergesAndDropsEqualTimes) {
  const core::WallTime t0 = f.now() - 2h;
  ASSERT_TRUE(appendJournal(f.sealer, f.journal(), obs("cam", 1, t0, "C: kept"), f.now()).ok());
  // No five-minute rule here, but an entry at an existing time is dropped.
  ASSERT_TRUE(
      migrateJournal(f.sealer, f.journal(),
                     {obs("cam", 1, t0 + 60s, "C: b"), obs("cam", 1, t0, "C: dup"),
                      obs("cam", 1, t0 - 24h, "C: yesterday"), obs("cam", 1, t0 + 10s, "C: a")},
                     f.now())
          .ok());
  auto list = readAll();
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(times(*list), ElementsAre(t0 - 24h, t0, t0 + 10s, t0 + 60s));
  // On equal times the entry already stored wins over the migrated one.
  EXPECT_EQ((*list)[1].Text, "C: kept");
}

TEST_F(JournalTest, ReadHonoursBoundsCamerasAndOrder) {
  const core::WallTime t0 = f.now() - 3 * 24h;
  ASSERT_TRUE(migrateJournal(f.sealer, f.journal(),
                             {obs("b", 1, t0, "B: 1"), obs("a", 1, t0, "A: 1"),
                              obs("a", 1, t0 + 24h, "A: 2"), obs("a", 1, t0 + 48h, "A: 3")},
                             f.now())
                  .ok());
  // Both bounds are inclusive: entries at t0 and at t0 + 24h are returned, the one at t0 + 48h is
  // not.
  auto list = readJournal(f.sealer, f.journal(), {{"a", 1}, {"b", 1}}, t0, t0 + 24h, f.now());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].CameraID, "a");  // equal times: by camera ID
  EXPECT_EQ((*list)[1].CameraID, "b");
  EXPECT_EQ((*list)[2].Text, "A: 2");
  // A start later than the end gives an empty list, not an error; so does a camera without a
  // journal below.
  auto reversed = readJournal(f.sealer, f.journal(), {{"a", 1}}, t0 + 24h, t0, f.now());
  ASSERT_TRUE(reversed.ok());
  EXPECT_TRUE(reversed->empty());
  auto missing = readJournal(f.sealer, f.journal(), {{"zzz", 9}}, t0, f.now(), f.now());
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

TEST_F(JournalTest, DamagedDayFileFailsTheReadAndStays) {
  const core::WallTime t = f.now() - 1h;
  ASSERT_TRUE(appendJournal(f.sealer, f.journal(), obs("cam", 1, t, "C: x"), f.now()).ok());
  // Rebuilds the path of the day file: journal directory, then camera and revision, then the day
  // of the observation.
  const std::string day =
      core::joinPath(core::joinPath(f.journal(), journalCamera(1, "cam")), journalDay(t));
  std::string bytes = *core::readFile(day);
  // Flipping a single bit in the middle is enough for the sealed file to be rejected.
  bytes[bytes.size() / 2] ^= 0x20;
  ASSERT_TRUE(core::writeFileAtomic(day, bytes).ok());
  auto list = readAll();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(diagnostics::diagnosticCode(list.error()), "local_storage");
  // An append to the damaged day fails too instead of starting the day afresh.
  EXPECT_FALSE(
      appendJournal(f.sealer, f.journal(), obs("cam", 1, t + 10min, "C: y"), f.now()).ok());
  // Byte-for-byte comparison: neither the failed read nor the failed append may replace or remove
  // the damaged file.
  EXPECT_EQ(*core::readFile(day), bytes);
}

TEST_F(JournalTest, DayFilesAreSealed) {
  ASSERT_TRUE(appendJournal(
                  f.sealer, f.journal(),
                  obs("cam", 1, f.now() - 1h, "Driveway: a red bicycle leans on the gate"), f.now())
                  .ok());
  // Looks for one word of the description and for the camera name, since neither may reach the
  // disk in plain text.
  const std::string disk = test::allBytesUnder(f.dir.path());
  EXPECT_EQ(disk.find("bicycle"), std::string::npos);
  EXPECT_EQ(disk.find("Driveway"), std::string::npos);
}

// The keep set holds directory names made by journalCamera, so it selects a camera at one
// revision. Revision 1 of "a" goes although revision 2 of the same camera stays, and so does a
// file that is no camera directory at all.
TEST_F(JournalTest, PruneWithKeepSetRemovesEverythingElse) {
  ASSERT_TRUE(migrateJournal(f.sealer, f.journal(),
                             {obs("a", 1, f.now() - 1h, "A: x"), obs("a", 2, f.now() - 1h, "A: y")},
                             f.now())
                  .ok());
  ASSERT_TRUE(core::writeFileAtomic(core::joinPath(f.journal(), "stray"), "x").ok());
  const std::set<std::string> keep = {journalCamera(2, "a")};
  ASSERT_TRUE(pruneJournal(f.sealer, f.journal(), &keep, f.now()).ok());
  EXPECT_FALSE(core::exists(core::joinPath(f.journal(), journalCamera(1, "a"))));
  EXPECT_FALSE(core::exists(core::joinPath(f.journal(), "stray")));
  auto list = readAll({{"a", 2}});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);
}

TEST_F(JournalTest, AgePruningDropsOldDaysLeftoversAndTheEdgeDaysExpiredEntries) {
  // Written while they were young; read and pruned 30 days later.
  const core::WallTime edge = f.now() - 30 * 24h;
  // `edge` and `written` are both taken from the clock before it moves. At `written` the edge is
  // one day old, so migration accepts all three entries, which would be refused at the later time.
  const core::WallTime written = f.now() - 29 * 24h;
  f.clock.setWall(written);
  // Start of the UTC day that contains the edge. The two entries around the edge share one day
  // file as long as the fixture's time is not within a minute of UTC midnight.
  const core::WallTime dayStart = std::chrono::floor<std::chrono::days>(edge);
  ASSERT_TRUE(migrateJournal(f.sealer, f.journal(),
                             {obs("a", 1, dayStart - 1h, "A: older day"),
                              obs("a", 1, edge - 1min, "A: expired on edge day"),
                              obs("a", 1, edge + 1min, "A: young on edge day")},
                             written)
                  .ok());
  const std::string cam = core::joinPath(f.journal(), journalCamera(1, "a"));
  // Two forms of leftover temporary name, neither of them a day file.
  ASSERT_TRUE(core::writeFileAtomic(core::joinPath(cam, "2026-03-09.tmp"), "x").ok());
  ASSERT_TRUE(core::writeFileAtomic(core::joinPath(cam, ".2026-03-09.tmp-Ab12Cd"), "x").ok());
  ASSERT_TRUE(core::writeFileAtomic(core::joinPath(f.journal(), "stray"), "x").ok());
  // Back to the starting time, which makes `edge` exactly 30 days old: one entry is now a minute
  // past the limit, the other a minute short of it.
  f.clock.setWall(edge + 30 * 24h);

  // A null keep set prunes by age alone, so the camera's directory stays. The stray file is
  // removed all the same.
  ASSERT_TRUE(pruneJournal(f.sealer, f.journal(), nullptr, f.now()).ok());
  EXPECT_FALSE(core::exists(core::joinPath(cam, journalDay(dayStart - 1h))));
  EXPECT_FALSE(core::exists(core::joinPath(cam, "2026-03-09.tmp")));
  EXPECT_FALSE(core::exists(core::joinPath(cam, ".2026-03-09.tmp-Ab12Cd")));
  EXPECT_FALSE(core::exists(core::joinPath(f.journal(), "stray")));
  // Opens the day file directly, because a read through readJournal could filter out an expired
  // entry that is still on disk.
  auto edgeDay = f.sealer.readProtectedFile(core::joinPath(cam, journalDay(edge)));
  ASSERT_TRUE(edgeDay.ok());
  auto list = decodeObservations(*edgeDay);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Text, "A: young on edge day");
}

// The result has one blank between words and one at each end, so searching for " car " finds the
// whole word at any position but not inside "carpet". Input without words leaves just the two
// outer blanks.
TEST(JournalWords, NormalisesToLowerCaseWordsBetweenBlanks) {
  const std::pair<std::string, std::string> cases[] = {
      {"A red  CAR, parked!", " a red car parked "},
      {"Samochód ŻÓŁTY", " samochód żółty "},
      {"car-park 2nd", " car park 2nd "},
      {"car-park 2nd \xC3\x89t\xC3\xA9",
       " car park 2nd \xC3\xA9t\xC3\xA9 "},    // the non-ASCII path agrees
      {"x\xE2\x80\x94y\xC2\xB7z", " x y z "},  // punctuation outside ASCII splits words
      {"", "  "},
      {"...", "  "},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(journalWords(in), want) << in;
}

TEST(RankJournal, WholeWordsRarerTermsAndTies) {
  const core::WallTime t0 = at("2026-03-01T10:00:00Z");
  const std::vector<agentObservation> list = {
      obs("c", 1, t0, "Drive: a red car parks"),
      obs("c", 1, t0 + 1min, "Drive: a new carpet is delivered"),
      obs("c", 1, t0 + 2min, "Car: an empty drive"),  // the camera name is not searched
  };
  // "a" is discarded as a term: the carpet entry contains it as a word and still is no hit. "car"
  // does not match "carpet" either.
  auto hits = rankJournal(list, {"a", "car"});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Text, "Drive: a red car parks");
  // Differs from passing no terms at all, which returns a sample of the list.
  EXPECT_TRUE(rankJournal(list, {"a", "!"}).empty());  // terms given, none kept

  // The rarer term outweighs the common one; equal scores put the newer first.
  const std::vector<agentObservation> scored = {
      obs("c", 1, t0, "D: person walks"),           obs("c", 1, t0 + 1min, "D: person waits"),
      obs("c", 1, t0 + 2min, "D: person with dog"), obs("c", 1, t0 + 3min, "D: dog barks"),
      obs("c", 1, t0 + 4min, "D: person walks"),
  };
  // "person" occurs in four of the five entries and "dog" in two, so "dog" weighs more. The entry
  // with both leads, then "dog barks", then the entries with "person" alone.
  auto ranked = rankJournal(scored, {"person", "dog"});
  ASSERT_EQ(ranked.size(), 4u);  // the repeated "person walks" is taken once
  EXPECT_EQ(ranked[0].Text, "D: person with dog");
  EXPECT_EQ(ranked[1].Text, "D: dog barks");
  // Of the two "person walks" entries the newer one is kept, and it goes ahead of "person waits"
  // at t0 + 1min.
  EXPECT_EQ(ranked[2].At, t0 + 4min);
  EXPECT_EQ(ranked[3].At, t0 + 1min);
}

TEST(RankJournal, WithoutTermsSixEvenlySpaced) {
  std::vector<agentObservation> list;
  for (int i = 0; i < 10; ++i) {
    list.push_back(obs("c", 1, at("2026-03-01T10:00:00Z") + i * 1min, "C: " + std::to_string(i)));
  }
  std::vector<std::string> texts;
  for (const auto& o : rankJournal(list, {})) texts.push_back(o.Text);
  // Both ends are included, oldest first. Ten entries give steps of 9/5: 0, 1.8, 3.6, 5.4, 7.2 and
  // 9, rounded down to 0, 1, 3, 5, 7 and 9.
  EXPECT_THAT(texts, ElementsAre("C: 0", "C: 1", "C: 3", "C: 5", "C: 7", "C: 9"));
  // With six entries or fewer there is nothing to thin out, so all four return.
  list.resize(4);
  EXPECT_EQ(rankJournal(list, {}).size(), 4u);
}

// The C library caches the zone, so tzset must follow each change of TZ. TearDown first ends the
// override and then calls it; in the other order, later tests would keep running in the Warsaw
// zone.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override { tzset(); }
  void TearDown() override {
    env_.reset();
    tzset();
  }
  // Initialised when the fixture is constructed, hence before SetUp calls tzset.
  std::unique_ptr<test::ScopedEnv> env_ = std::make_unique<test::ScopedEnv>("TZ", "Europe/Warsaw");
};

// A bare date means the local day: its first instant as a start, its last nanosecond as an end.
// Warsaw is at +01:00 on 9 March, so that day begins at 23:00Z on the 8th; by the end of 29 March
// the offset is +02:00, giving 21:59:59Z. An explicit offset overrides the zone. Empty text means
// 30 days before `now` as a start and `now` itself as an end. Impossible dates and months or days
// without padding are errors.
TEST_F(LocalZone, JournalBoundsReadDatesInTheLocalZone) {
  const core::WallTime now = at("2026-03-10T12:00:00Z");
  struct Case {
    std::string text;
    bool end;
    std::string want;  // RFC 3339 in UTC, "" for an error
  } cases[] = {
      {"2026-03-09", false, "2026-03-08T23:00:00Z"},
      {"2026-03-09", true, "2026-03-09T22:59:59.999999999Z"},
      {"2026-03-29", true, "2026-03-29T21:59:59.999999999Z"},  // the day summer time starts
      {"2026-03-09T10:00:00+01:00", false, "2026-03-09T09:00:00Z"},
      {"", false, "2026-02-08T12:00:00Z"},
      {"", true, "2026-03-10T12:00:00Z"},
      {"2026-02-30", false, ""},
      {"yesterday", false, ""},
      {"2026-3-9", false, ""},
  };
  for (const auto& c : cases) {
    auto t = journalBound(c.text, c.end, now);
    if (c.want.empty()) {
      EXPECT_FALSE(t.ok()) << c.text;
    } else {
      ASSERT_TRUE(t.ok()) << c.text;
      EXPECT_EQ(core::formatRFC3339(*t), c.want) << c.text;
    }
  }
  // The fraction is kept as .25, without padding zeros.
  EXPECT_EQ(localRFC3339(at("2026-03-10T12:00:00.25Z")), "2026-03-10T13:00:00.25+01:00");
}

// Sources are merged by camera and local minute: 17:05:00Z and 17:05:30Z both show as 18:05 and
// appear once. The name is the text before the colon; the third entry has none, so its camera ID
// c2 stands in.
TEST_F(LocalZone, SourcesFooterIsLocalisedDeduplicatedAndFits) {
  const std::vector<agentObservation> used = {
      obs("c1", 1, at("2026-03-09T17:05:00Z"), "Garage: a van"),
      obs("c1", 1, at("2026-03-09T17:05:30Z"), "Garage: the van leaves"),  // same minute
      obs("c2", 1, at("2026-03-09T18:00:00Z"), "no camera name"),
  };
  const std::string en = withJournalSources("Yes.", used, "en");
  EXPECT_EQ(en,
            "Yes.\n\nJournal \xE2\x80\x94 Garage \xC2\xB7 2026-03-09 18:05, c2 \xC2\xB7 2026-03-09 "
            "19:00");
  const std::string pl = withJournalSources("Tak.", used, "pl");
  // 14 bytes cover "Tak." (4), two line breaks and "Dziennik" (8).
  EXPECT_EQ(pl.substr(0, 14), "Tak.\n\nDziennik");
  // Skips the 4 bytes of "Yes.", leaving the footer with its leading line breaks.
  const std::string footer = en.substr(4);
  // The answer is shortened, not the footer. The limit is counted in UTF-16 units, where the dash
  // and the middle dots are one each: the footer takes 60, leaving 1940 of the 2000 for the
  // answer.
  const std::string cut = withJournalSources(std::string(3000, 'x'), used, "en");
  EXPECT_EQ(core::utf16Count(cut), 2000u);
  EXPECT_TRUE(cut.ends_with(footer));
}

}  // namespace
}  // namespace zederez::memory
