/*
 * Checks the agent memory from its JSON form up to the sealed file, together with the rules for
 * instructions, episodes, views and history. The file tests place a starting state with save(),
 * which skips loadMemory, then run load() with or without a change and decode what is on disk to
 * see whether a write took place. Ages are set relative to a fake clock, so limits can be tested
 * to the minute. The remaining tests build values by hand and touch no files. One test forks
 * writer processes and kills them to show that a stored file is replaced as a whole.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>

#include "core/digest.h"
#include "core/files.h"
#include "diagnostics/diagnostics.h"
#include "inference/inference.h"
#include "memory/camera_agent_memory.h"
#include "memory/memory_fixture.h"

namespace zederez::memory {
namespace {

using namespace std::chrono_literals;
using test::at;
using test::obs;
using ::testing::ElementsAre;

// Leaves the optional fields at their defaults, so a test sets only those it is about.
agentLine turn(std::string role, std::string text, core::WallTime t) {
  agentLine l;
  l.role = std::move(role);
  l.text = std::move(text);
  l.at = t;
  return l;
}

// All tests here use the file of epoch 7 and connector zed-1, in a directory of their own.
class MemoryFile : public ::testing::Test {
 protected:
  std::string path() const { return memoryPath(f.data, 7, test::camera("zed-1", 1)); }
  // With a null change the memory is only read, but the load may still rewrite the file when it
  // drops old content.
  core::Result<agentMemory> load(const MemoryChange& change = nullptr) {
    return loadMemory(f.sealer, path(), f.now(), change);
  }
  // Writes the state exactly as given, so a test can store old or oversized content that
  // loadMemory would trim or refuse.
  core::Error save(const agentMemory& m) {
    return f.sealer.writeProtectedFile(path(), encodeMemory(m));
  }
  test::MemoryFixture f;
};

TEST(AgentScope, IsTheHashOfTheConnectorAndEpoch) {
  const auto a = test::camera("cam-a", 3, "zed-1");
  const auto b = test::camera("cam-b", 9, "zed-1");
  // The hashed text is a compact JSON array of a fixed word, the connector and the epoch. Any
  // change to its spelling or spacing would give existing memory a different file name. Camera id
  // and revision are not part of it.
  EXPECT_EQ(agentScope(7, a), core::sha256Hex(R"(["zederez","zed-1",7])") + ".mem");
  EXPECT_EQ(agentScope(7, a), agentScope(7, b));  // every camera of one Zederez shares it
  EXPECT_NE(agentScope(7, a), agentScope(8, a));
  EXPECT_NE(agentScope(7, a), agentScope(7, test::camera("cam-a", 3, "zed-2")));
  EXPECT_EQ(memoryPath("/d", 7, a), "/d/agent-memory/" + agentScope(7, a));
}

TEST(MemoryJSON, KeysAndOmissions) {
  agentMemory empty;
  auto j = nlohmann::json::parse(encodeMemory(empty));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // These six keys are written even when empty. EpisodeHistory, Clarification and Bindings appear
  // only when they hold something.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("Generation", "Journal", "Rules", "Turns",
                                                    "Episodes", "Pending"));

  agentLine bare = turn("user", "hi", at("2026-03-10T10:00:00Z"));
  EXPECT_EQ(encodeLine(bare), R"({"role":"user","text":"hi","at":"2026-03-10T10:00:00Z"})");
  agentLine full = bare;
  // Empty strings and zero numbers are left out of a step as well: the first keeps only its kind,
  // the second has all five keys.
  full.steps = {agentStep{"recall", "", "", 0, 0}, agentStep{"seen", "c1", "x", 1, 2}};
  full.cameraIds = {"c1"};
  full.seconds = 3;
  full.instruction = "Tell me";
  full.hasAnswer = true;
  full.views = {{"c1", 4}};
  full.noticeId = "n";
  // The comparison is on text, so the key order counts too: optional fields come first, then role,
  // text and at.
  EXPECT_EQ(encodeLine(full),
            R"({"steps":[{"kind":"recall"},{"kind":"seen","cameraId":"c1","text":"x","index":1,)"
            R"("total":2}],"cameraIds":["c1"],"seconds":3,"instruction":"Tell me",)"
            R"("hasAnswer":true,"views":{"c1":4},"noticeId":"n","role":"user","text":"hi",)"
            R"("at":"2026-03-10T10:00:00Z"})");
}

TEST(MemoryJSON, RoundTripsEveryField) {
  agentMemory m;
  // The nine decimals check that times survive at full precision and are not cut to seconds.
  const core::WallTime t = at("2026-03-10T10:00:00.123456789Z");
  m.EpisodeHistory["cam:fire"] = {t, t + 1s};
  m.Clarification = actionClarification{"Tell me", "s1", t, {{"a1", "SMS"}}};
  m.Bindings["Tell me"] = {{"a1", "SMS"}, {"a2", "Mail"}};
  // The largest unsigned 64-bit value, which a signed integer or a double could not carry through
  // JSON exactly.
  m.Generation = 18446744073709551615ull;
  m.Journal = {obs("c", 2, t, "C: x")};
  m.Rules = {"Tell me", "Zamknij bramę"};
  m.Turns = {turn("user", "q", t), turn("assistant", "a", t + 1s)};
  m.Turns[1].views = {{"c", 2}};
  m.Episodes["cam:fire"] = t + 1s;
  agentPending p;
  p.requestedActions = {{"a1", "SMS"}};
  p.id = "n1";
  p.cameraId = "c";
  p.revision = 2;
  p.epoch = 7;
  p.decision = "push";
  p.summary = "Smoke";
  p.at = t;
  p.steps = {agentStep{"sent", "", "push", 0, 0}};
  m.Pending["c"] = p;
  auto back = decodeMemory(encodeMemory(m));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, m);

  // Wrong types, a negative generation, an unreadable time, cut-off JSON and an array at the top
  // level are errors, so damaged content is not taken for an empty memory.
  for (const char* badJSON :
       {R"({"Rules":"x"})", R"({"Generation":-1})", R"({"Turns":[{"at":"x"}]})",
        R"({"Pending":{"c":{"revision":"2"}}})", "[", "[]"}) {
    EXPECT_FALSE(decodeMemory(badJSON).ok()) << badJSON;
  }
  // A JSON null is accepted, unlike the empty array above.
  EXPECT_TRUE(decodeMemory("null").ok());
}

TEST(MemoryJSON, EscapesControlsAndReplacesBytesThatAreNotUTF8) {
  agentMemory m;
  // The first rule is valid and must come back unchanged. The others hold a character cut after
  // its first byte, three bytes that cannot occur in UTF-8, and a surrogate encoded as three
  // bytes.
  m.Rules = {"q\"b\\s\n\t\x01 \xC5\xBC \xF0\x9F\x94\xA5", "cut \xC5", "bad \xFF\xC0\xAF end",
             "surrogate \xED\xA0\x80"};
  const std::string text = encodeMemory(m);
  // Quotes, backslashes and control characters are escaped, while valid multi-byte characters are
  // written as they are.
  EXPECT_NE(text.find("\"q\\\"b\\\\s\\n\\t\\u0001 \xC5\xBC \xF0\x9F\x94\xA5\""), std::string::npos);
  auto back = decodeMemory(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Rules[0], m.Rules[0]);
  // EF BF BD is the replacement character U+FFFD. Each invalid byte gets its own, so the
  // three-byte surrogate becomes three replacements rather than one.
  EXPECT_EQ(back->Rules[1], "cut \xEF\xBF\xBD");
  EXPECT_EQ(back->Rules[2], "bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(back->Rules[3], "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(MemoryFile, WrittenOnlyWhenChangedWithPrivateModes) {
  auto m = load();
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(core::exists(path()));  // nothing changed: nothing written
  // The callback's return value decides about writing: false means nothing changed, so no file
  // appears.
  m = load([](agentMemory&) { return false; });
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(core::exists(path()));

  m = load([](agentMemory& mm) {
    mm.Rules.push_back("Tell me about smoke");
    return true;
  });
  ASSERT_TRUE(m.ok());
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // Only the owner may read or write the file, and only the owner may enter its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(core::dirName(path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The rule contains "smoke", so finding the word in any file would mean that the text was stored
  // unsealed.
  EXPECT_EQ(test::allBytesUnder(f.data).find("smoke"), std::string::npos);

  auto again = load();
  ASSERT_TRUE(again.ok());
  EXPECT_THAT(again->Rules, ElementsAre("Tell me about smoke"));
}

// Content that cannot be used is reported and left in place. Starting again from an empty memory
// would destroy the user's instructions.
TEST_F(MemoryFile, DamagedOrOversizedFileFailsAndIsKept) {
  agentMemory m;
  m.Rules = {"keep me"};
  ASSERT_TRUE(save(m).ok());
  std::string bytes = *core::readFile(path());
  bytes[bytes.size() - 3] ^= 0x01;
  ASSERT_TRUE(core::writeFileAtomic(path(), bytes).ok());
  bool called = false;
  // The lambda would ask for a write if it ran. It must not, because there is no valid memory for
  // it to change.
  auto r = load([&](agentMemory&) { return called = true; });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::is(r.error(), diagnostics::kCorruptProtectedData));
  EXPECT_EQ(diagnostics::diagnosticCode(r.error()), "local_storage");
  EXPECT_FALSE(called);
  EXPECT_EQ(*core::readFile(path()), bytes);

  // One byte more than the limit is already refused.
  const std::string big(kMemoryFileLimit + 1, 'x');
  ASSERT_TRUE(core::writeFileAtomic(path(), big).ok());
  r = load([&](agentMemory&) { return called = true; });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::is(r.error(), kInvalidAgentMemory));
  EXPECT_EQ(core::readFile(path(), 2u << 20)->size(), big.size());

  // Sealed content over the limit is refused as well.
  agentMemory huge;
  // The rule alone fills the limit, so the keys and quotes around it push the JSON over.
  huge.Rules = {std::string(kMemoryFileLimit, 'r')};
  ASSERT_TRUE(f.sealer.writeProtectedFile(path(), encodeMemory(huge)).ok());
  r = load();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::is(r.error(), kInvalidAgentMemory));
}

TEST_F(MemoryFile, LoadDropsOldTurnsAndEpisodesAndKeepsTheLast24) {
  agentMemory m;
  // 31 days is past the age at which a load drops turns.
  for (int i = 0; i < 3; ++i) m.Turns.push_back(turn("user", "old", f.now() - 31 * 24h));
  // An episode older than an hour is dropped: 61 minutes is out, 10 minutes stays.
  m.Episodes = {{"stale", f.now() - 61min}, {"fresh", f.now() - 10min}};
  // The history is trimmed time by time. "fresh" loses its two-hour-old entry and keeps the recent
  // one, while "stale" has none left and loses its key.
  m.EpisodeHistory = {{"stale", {f.now() - 61min}}, {"fresh", {f.now() - 2h, f.now() - 10min}}};
  ASSERT_TRUE(save(m).ok());
  auto r = load();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Turns.empty());
  EXPECT_THAT(r->Episodes,
              ElementsAre(std::pair<const std::string, core::WallTime>("fresh", f.now() - 10min)));
  ASSERT_EQ(r->EpisodeHistory.size(), 1u);
  EXPECT_THAT(r->EpisodeHistory["fresh"], ElementsAre(f.now() - 10min));
  // Dropping the turns rewrote the file.
  auto stored = decodeMemory(*f.sealer.readProtectedFile(path()));
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->Turns.empty());

  // Of 30 turns numbered 0 to 29 the last 24 are stored, so the first one left is 30 - 24 = 6. The
  // trim takes place after the change, as the file on disk shows.
  r = load([&](agentMemory& mm) {
    for (int i = 0; i < 30; ++i) mm.Turns.push_back(turn("user", std::to_string(i), f.now()));
    return true;
  });
  ASSERT_TRUE(r.ok());
  stored = decodeMemory(*f.sealer.readProtectedFile(path()));
  ASSERT_EQ(stored->Turns.size(), kMaxTurns);
  EXPECT_EQ(stored->Turns.front().text, "6");
}

// Observations once kept inside the memory file are moved to the journal directory on load. No
// change is passed, so the load itself empties the list and saves the result.
TEST_F(MemoryFile, OlderJournalListMovesIntoTheJournal) {
  agentMemory m;
  // The first entry is recent enough to move. The second, 40 days old, is past the journal's age
  // limit and disappears.
  m.Journal = {obs("c", 1, f.now() - 1h, "C: moved"), obs("c", 1, f.now() - 40 * 24h, "C: old")};
  ASSERT_TRUE(save(m).ok());
  auto r = load();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Journal.empty());
  EXPECT_TRUE(decodeMemory(*f.sealer.readProtectedFile(path()))->Journal.empty());
  auto list =
      readJournal(f.sealer, path() + ".journal", {{"c", 1}}, core::WallTime{}, f.now(), f.now());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Text, "C: moved");
}

TEST_F(MemoryFile, FailedWriteKeepsTheOldFile) {
  agentMemory m;
  m.Rules = {"old"};
  ASSERT_TRUE(save(m).ok());
  const std::string before = *core::readFile(path());
  // Failing at the rename step means the new content never takes the place of the old file.
  core::setFileFaults({[](std::string_view step, const std::string&) {
    return step == "rename" ? core::Error::New("injected") : core::Error{};
  }});
  auto r = load([](agentMemory& mm) {
    mm.Rules = {"new"};
    return true;
  });
  // The fault hook is set through a free function and outlives this fixture, so leaving it in
  // place would break writes in later tests.
  core::setFileFaults({});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(*core::readFile(path()), before);
  EXPECT_THAT(load()->Rules, ElementsAre("old"));
}

// A process killed at any moment of a stream of changes leaves the old or the new file, never a
// half-written one.
TEST_F(MemoryFile, KillDuringAStreamOfChangesLeavesAWholeFile) {
  // A fixed seed repeats the same series of delays, though the exact point of each kill still
  // depends on scheduling.
  std::mt19937 rng(14);
  uint64_t lastGeneration = 0;
  ASSERT_TRUE(save(agentMemory{}).ok());  // the sealing key exists before the writers start
  for (int round = 0; round < 50; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child writes until it is killed. On an error it leaves through _exit, which skips
    // destructors and exit handlers, so it cannot delete the directory the parent still uses.
    if (child == 0) {
      for (;;) {
        auto r = loadMemory(f.sealer, path(), f.now(), [](agentMemory& mm) {
          ++mm.Generation;
          // The number of rules follows from the generation: generation 45 has 1 + 45 % 20 = 6. A
          // file that mixed two versions would not satisfy this.
          mm.Rules.assign(1 + mm.Generation % 20, std::string(200, 'r'));
          return true;
        });
        if (!r.ok()) _exit(3);
      }
    }
    // Waits between 2 and just under 32 milliseconds, so the kills fall at different points of the
    // writing.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A writer that ended by itself with code 3 was not stopped by a signal, so a failed save
    // shows up here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);
    auto r = load();
    ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.error().text();
    // Each writer goes on from the file the last one left, so a smaller number would mean that a
    // finished write was lost.
    EXPECT_GE(r->Generation, lastGeneration);
    // Generation 0 is the file written before the first writer started.
    EXPECT_EQ(r->Rules.size(), r->Generation == 0 ? 0 : 1 + r->Generation % 20);
    lastGeneration = r->Generation;
  }
  // Guards against a run in which every child was killed before its first write and nothing was
  // tested.
  EXPECT_GT(lastGeneration, 0u);
}

// An instruction is refused as a duplicate when it differs only in case or surrounding spaces, and
// this holds for Polish letters too. The spelling that was saved first is kept, and Generation
// rises only when something is saved.
TEST(AddInstruction, DuplicatesAndLimits) {
  agentMemory m;
  EXPECT_EQ(m.addInstruction("Tell me when the gate opens", "en"), "Saved.");
  EXPECT_EQ(m.addInstruction("tell me when the GATE opens ", "en"),
            "This instruction is already saved.");
  EXPECT_EQ(m.addInstruction("Zamknij BRAMĘ", "pl"), "Zapisano.");
  EXPECT_EQ(m.addInstruction("  zamknij bramę", "pl"), "Ta instrukcja jest już zapisana.");
  EXPECT_EQ(m.Generation, 2u);
  EXPECT_THAT(m.Rules, ElementsAre("Tell me when the gate opens", "Zamknij BRAMĘ"));

  agentMemory full;
  // Twenty rules reach the count limit while their text is far below the size limit, so the count
  // is what refuses the next one.
  for (int i = 0; i < 20; ++i) full.addInstruction("rule " + std::to_string(i), "en");
  EXPECT_EQ(full.Generation, 20u);
  EXPECT_EQ(full.addInstruction("one more", "en"),
            "Memory holds up to 20 instructions and 4 KB of text. The new instruction was not "
            "saved.");
  EXPECT_EQ(full.addInstruction("jeszcze", "pl"),
            "Pamięć mieści do 20 instrukcji i 4 KB tekstu. Nowa instrukcja nie została zapisana.");
  EXPECT_EQ(full.Generation, 20u);
  EXPECT_EQ(full.Rules.size(), 20u);

  agentMemory bytes;
  // 4000 bytes are used already: 97 more would make 4097 and are refused, 96 make exactly 4096 and
  // fit. Only the text of the rules is counted.
  bytes.Rules = {std::string(2000, 'a'), std::string(2000, 'b')};
  EXPECT_EQ(bytes.addInstruction(std::string(97, 'c'), "en").substr(0, 6), "Memory");
  EXPECT_EQ(bytes.addInstruction(std::string(96, 'c'), "en"), "Saved.");  // exactly 4096
  EXPECT_EQ(bytes.Generation, 1u);
}

// The answer is true when another report of the same key lies within five minutes, before or
// after. The time is recorded in both cases, so the window moves along with the reports.
TEST(SameEpisode, FiveMinuteWindowEitherWay) {
  agentMemory m;
  const core::WallTime t = at("2026-03-10T10:00:00Z");
  EXPECT_FALSE(m.sameEpisode("k", t));
  EXPECT_TRUE(m.sameEpisode("k", t + 4min));
  EXPECT_FALSE(m.sameEpisode("k", t + 10min));  // 6 minutes after the last report
  EXPECT_TRUE(m.sameEpisode("k", t + 10min));   // the very same time: recorded once
  EXPECT_THAT(m.EpisodeHistory["k"], ElementsAre(t, t + 4min, t + 10min));
  EXPECT_EQ(m.Episodes["k"], t + 10min);
  // Three minutes before t is close enough to match. Episodes keeps the latest time, so an earlier
  // report does not move it back.
  EXPECT_TRUE(m.sameEpisode("k", t - 3min));  // an earlier report still counts
  EXPECT_EQ(m.Episodes["k"], t + 10min);

  // Without a history the single time in Episodes is used instead. 299 seconds is one second
  // inside the window.
  agentMemory older;  // only the older single time is known
  older.Episodes["k"] = t;
  EXPECT_TRUE(older.sameEpisode("k", t + 299s));
  EXPECT_FALSE(older.sameEpisode("j", t + 299s));
}

TEST(PruneViews, DropsWhatTheViewsDoNotAllow) {
  agentMemory m;
  const core::WallTime t = at("2026-03-10T10:00:00Z");
  // Only the second turn survives. The first names no views at all, and the third needs c2 at 5
  // while 4 is allowed; one view that does not match is enough to drop a turn.
  m.Turns = {turn("user", "no views", t), turn("user", "seen c1@1", t), turn("user", "c2", t)};
  m.Turns[1].views = {{"c1", 1}};
  m.Turns[2].views = {{"c1", 1}, {"c2", 5}};
  m.Journal = {obs("c1", 1, t, "x"), obs("c1", 2, t, "y")};
  m.Pending["c1"].cameraId = "c1";
  m.Pending["c1"].revision = 1;
  // c3 is not among the allowed views, so its pending entry goes while c1 at revision 1 stays.
  m.Pending["c3"].cameraId = "c3";
  const std::map<std::string, int64_t> views = {{"c1", 1}, {"c2", 4}};
  EXPECT_TRUE(m.pruneViews(views));
  ASSERT_EQ(m.Turns.size(), 2u);
  EXPECT_EQ(m.Turns[1].text, "seen c1@1");
  EXPECT_EQ(m.Journal.size(), 1u);
  EXPECT_EQ(m.Pending.size(), 1u);
  // True means something was removed. A second call with the same views finds nothing to drop, so
  // a caller can use the result to decide whether to save.
  EXPECT_FALSE(m.pruneViews(views));
}

TEST(AgentHistory, NeverSendsViewsInstructionOrHasAnswerAndFitsTheBudget) {
  // 24 turns of 3000 characters are more than the budget holds even after each text is cut to
  // 2000, so whole turns have to be left out as well.
  std::vector<agentLine> turns;
  for (int i = 0; i < 24; ++i) {
    agentLine l = turn(i % 2 ? "assistant" : "user", std::string(3000, 'a' + i % 26),
                       at("2026-03-10T10:00:00Z") + i * 1s);
    l.views = {{"c", 1}};
    l.instruction = "Tell me";
    l.hasAnswer = true;
    turns.push_back(l);
  }
  auto h = agentHistory(turns);
  size_t total = 0;
  for (const auto& l : h) {
    EXPECT_TRUE(l.views.empty());
    EXPECT_TRUE(l.instruction.empty());
    EXPECT_FALSE(l.hasAnswer);
    EXPECT_EQ(l.text.size(), 2000u);
    // The budget is measured on the encoded line, so keys, role and time count along with the
    // text.
    total += encodeLine(l).size();
  }
  ASSERT_FALSE(h.empty());
  EXPECT_LE(total, kHistoryBytes);
  EXPECT_GT(total + encodeLine(h.front()).size(), kHistoryBytes);  // one more would not fit
  EXPECT_EQ(h.back().at, turns.back().at);                         // the newest, oldest first
  EXPECT_LT(h.front().at, h.back().at);
}

// The watcher role puts a prefix before the camera id, so its pending entry and the chat's entry
// for the same camera do not overwrite each other. A context without a role gets the plain id, as
// chat does.
TEST(PendingKey, WatcherReviewsHaveTheirOwn) {
  const auto ctx = core::Context::background();
  EXPECT_EQ(pendingKey(ctx, "c1"), "c1");
  EXPECT_EQ(pendingKey(inference::withAgentRole(ctx, inference::kRoleChat), "c1"), "c1");
  EXPECT_EQ(pendingKey(inference::withAgentRole(ctx, inference::kRoleWatcher), "c1"), "watcher:c1");
  EXPECT_EQ(watcherPendingKey("c1"), "watcher:c1");
}

}  // namespace
}  // namespace zederez::memory
