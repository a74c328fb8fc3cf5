/*
 * Exercises MemoryStore on real sealed files in a temporary directory, with a fake clock, a board
 * holding the sync state and a scripted model in place of inference. A test records observations
 * or changes memory through the store, then reads the journal or memory back to see the effect.
 * The published sync decides which cameras and views are accepted, so tests that edit sync_ call
 * publish() again, while cleanup() takes the sync as an argument. The recall tests script the
 * model's JSON replies and then inspect the requests it kept. Errors passed to the store's log
 * callback leave their stage in logged_.
 */
#include "memory/memory_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "inference/camera_agent_model.h"
#include "inference/instructions.h"
#include "memory/memory_fixture.h"
#include "support/scoped_env.h"

namespace zederez::memory {
namespace {

using namespace std::chrono_literals;
using test::at;
using test::obs;
using ::testing::ElementsAre;
using json = nlohmann::json;

// The grant, both agent cameras and the job's Processing.revision share this epoch. Tests use the
// number before or after it when they need another scope or a refusal.
constexpr int64_t kEpoch = 7;

// A model that answers from a script and keeps every request it was given.
struct FakeModel {
  struct Request {
    std::string instruction, user;
    size_t frames = 0;
    json body;  // the chat-completions body the request would be sent as
  };
  // The reply is picked by the number of requests so far, so a test that scripts a new run clears
  // requests to start again at replies[0].
  std::vector<std::string> replies;
  std::vector<Request> requests;
  // While this holds an error, a request is still recorded but gets the error instead of a
  // scripted reply.
  core::Error failWith;

  // The callable captures this, so the model must live as long as the store that calls it.
  inference::agentInference fn() {
    return [this](const core::Context& ctx, std::string_view instruction, std::string_view user,
                  const std::vector<inference::UploadFrame>& frames) -> core::Result<std::string> {
      // The body is built by the production function and parsed back, so tests can check what
      // would be sent. If building fails, the error is returned and the request is not counted.
      auto body = inference::agentRequestBody(inference::agentRole(ctx), instruction, user, frames);
      if (!body.ok()) return body.error();
      // Recorded before the failure checks, so a request that ends in an error counts too.
      requests.push_back(
          {std::string(instruction), std::string(user), frames.size(), json::parse(*body)});
      if (!failWith.ok()) return failWith;
      if (requests.size() > replies.size()) return core::Error::New("no scripted reply");
      // The current request is already in the list: with the first one the size is 1 and the index
      // is 0.
      return replies[requests.size() - 1];
    };
  }
};

// Every test gets a fresh directory, board, model and store. Member order matters here: the store
// is built from addresses of earlier members, and its callbacks write to logged_ and the model.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    // Members are built before this body runs, so TZ is already UTC when the C library reads it.
    // The expected journal times and the meaning of "yesterday" depend on that.
    tzset();
    // Two Agent cameras of Zederez "zed-1" in epoch 7 and its grant.
    sync_.zederezAgent = link::ZederezAgentGrant{{}, "zed-1", kEpoch};
    sync_.cameras = {test::camera("c1", 3, "zed-1", "Garage"),
                     test::camera("c2", 5, "zed-1", "Garden")};
    sync_.agentCameras = {{"c1", {false, kEpoch}}, {"c2", {false, kEpoch}}};
    publish();
  }
  ~StoreTest() override { tzset(); }

  void publish() {
    std::lock_guard l(board_.lock());
    board_.setCurrent(sync_);
  }
  // Stands for the whole Zederez rather than one camera. Scope files are named from the connector
  // and the epoch, so this record and c1 lead to the same memory file.
  link::Record<link::Camera> grant() const {
    link::Record<link::Camera> g;
    g.id = "zed-1";
    g.data.connectorId = "zed-1";
    g.data.name = "Zederez";
    return g;
  }
  // The journal is a directory beside the memory file, with a directory for each camera revision
  // and day files inside it.
  std::string journal() const { return memoryPath(f.data, kEpoch, grant()) + ".journal"; }
  // A job that passes the permission check as it stands: its views equal the enabled cameras of
  // the sync, c1 at 3 and c2 at 5, and its epoch and model id match. Tests spoil one of these to
  // get a refusal.
  ChatJob job(std::string intent, std::string text = "question") {
    ChatJob j;
    j.Views = {{"c1", 3}, {"c2", 5}};
    j.Intent = std::move(intent);
    j.Text = std::move(text);
    j.Locale = "en";
    j.Camera = grant();
    j.Processing.mode = "agent";
    j.Processing.localModelId = "lfm3-vl-2b";
    j.Processing.revision = kEpoch;
    j.onStep = [this](const agentStep& s) { steps_.push_back(s.kind); };
    return j;
  }
  // Reads the entries of the given camera revisions from the earliest default time up to now. A
  // read error is reported as a test failure and gives an empty list, so callers can go on to
  // check the size.
  std::vector<agentObservation> journalOf(std::map<std::string, int64_t> cams) {
    auto r = readJournal(f.sealer, journal(), cams, core::WallTime{}, f.now(), f.now());
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : std::vector<agentObservation>{};
  }

  // Declared first, so it is set before the other members are built and is destroyed after them.
  test::ScopedEnv tz_{"TZ", "UTC"};
  test::MemoryFixture f;
  link::Sync sync_;
  SyncBoard board_;
  FakeModel model_;
  std::vector<std::string> logged_;
  std::vector<std::string> steps_;
  // Declared last because it keeps pointers to the board, sealer and clock and a callable bound to
  // model_. It is therefore destroyed before the things it points to.
  MemoryStore store_{MemoryStoreOptions{
      f.data, &board_, &f.sealer, &f.clock, model_.fn(),
      [this](std::string_view stage, const core::Error&) { logged_.emplace_back(stage); }}};
};

// Stores one observation, then tries variants that each break one condition. The entry count shows
// whether a variant got through.
TEST_F(StoreTest, RecordsOnlyForTheAgentsCurrentCamera) {
  const auto c1 = sync_.cameras[0];
  const core::WallTime t = f.now() - 1h;
  store_.recordAgentObservation(kEpoch, t, "A van parks.", std::nullopt, c1);
  auto list = journalOf({{"c1", 3}});
  ASSERT_EQ(list.size(), 1u);
  // The stored text starts with the camera's name, so an entry can be read without looking the
  // camera up.
  EXPECT_EQ(list[0].Text, "Garage: A van parks.");
  EXPECT_EQ(list[0].At, t);

  auto moved = c1;
  moved.data.connectorId = "zed-2";
  auto rerevised = c1;
  rerevised.revision = 4;
  struct Case {
    const char* what;
    int64_t epoch;
    std::string text;
    link::Record<link::Camera> cam;
  } refused[] = {
      {"other epoch", kEpoch + 1, "x", c1},
      {"empty text", kEpoch, " \n ", c1},
      {"601 characters", kEpoch, std::string(601, 'x'), c1},
      {"other revision", kEpoch, "x", rerevised},
      {"other connector", kEpoch, "x", moved},
  };
  // Each attempt lies ten minutes after the stored entry, outside the five-minute rule, so a
  // refusal comes from the field that was varied.
  for (const auto& c : refused) {
    store_.recordAgentObservation(c.epoch, t + 10min, c.text, std::nullopt, c.cam);
    EXPECT_EQ(journalOf({{"c1", 3}, {"c1", 4}}).size(), 1u) << c.what;
  }
  // 600 two-byte characters make 1200 bytes and are accepted, while 601 one-byte characters were
  // refused above: the limit counts characters, not bytes.
  std::string polish;
  for (int i = 0; i < 600; ++i) polish += "ż";
  store_.recordAgentObservation(kEpoch, t + 10min, polish, std::nullopt, c1);
  // c1 is a copy that still says enabled, so the refusal below has to come from the published sync
  // and not from the record passed in.
  sync_.cameras[0].data.enabled = false;
  publish();
  store_.recordAgentObservation(kEpoch, t + 20min, "x", std::nullopt, c1);
  EXPECT_EQ(journalOf({{"c1", 3}}).size(), 2u);  // the 600-character one only
  EXPECT_TRUE(logged_.empty());
}

// An observation may carry the rule generation it was decided on. It is dropped when the rules
// have changed since, and kept when the generation is current.
TEST_F(StoreTest, RecordWithGenerationNeedsTheSameRules) {
  const auto c1 = sync_.cameras[0];
  // The callback returns true only if the instruction was saved, which tells mem() to write. That
  // one instruction moves Generation from 0 to 1.
  auto m = store_.mem(
      kEpoch, [](agentMemory& mm) { return mm.addInstruction("Tell me", "en") == "Saved."; }, c1);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->Generation, 1u);
  const core::WallTime t = f.now() - 10min;
  store_.recordAgentObservation(kEpoch, t, "first", std::nullopt, c1);
  // Generation 0 was current before the instruction was added, so this decision is out of date and
  // leaves no entry.
  store_.recordAgentObservation(kEpoch, t + 1min, "decided on the old rules", 0, c1);
  store_.recordAgentObservation(kEpoch, t + 2min, "decided on the rules", 1, c1);  // no 5-min rule
  auto list = journalOf({{"c1", 3}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Text, "Garage: decided on the rules");
}

// Builds one item of each kind that cleanup has to judge, then runs it twice: with a changed sync,
// and with an empty one.
TEST_F(StoreTest, CleanupKeepsOnlyWhatTheSyncGivesTheAgent) {
  const auto c1 = sync_.cameras[0];
  // This scope's memory with a turn the user can no longer see, its journal, another epoch's.
  ASSERT_TRUE(store_
                  .mem(
                      kEpoch,
                      [](agentMemory& mm) {
                        agentLine l;
                        l.role = "user";
                        l.text = "about c2 at 4";
                        // The sync has c2 at revision 5, so a turn that refers to revision 4 is no
                        // longer covered by the allowed views.
                        l.views = {{"c2", 4}};
                        // One hour before the fake clock's time, so age cannot be the reason the
                        // turn disappears.
                        l.at = at("2026-03-10T11:00:00Z");
                        mm.Turns.push_back(l);
                        return true;
                      },
                      grant())
                  .ok());
  store_.recordAgentObservation(kEpoch, f.now() - 1min, "c1 at 3", std::nullopt, c1);
  store_.recordAgentObservation(kEpoch, f.now() - 1min, "c2 at 5", std::nullopt, sync_.cameras[1]);
  // The callback returns true, so a file really is written for the earlier epoch. Without it, the
  // later check that this file is gone would prove nothing.
  ASSERT_TRUE(store_
                  .mem(
                      kEpoch - 1,
                      [](agentMemory& mm) {
                        ++mm.Generation;
                        return true;
                      },
                      grant())
                  .ok());
  const std::string folder = memoryFolder(f.data);
  // A stray file with a temporary name belongs to no scope, yet cleanup has to remove it from the
  // memory folder.
  ASSERT_TRUE(core::writeFileAtomic(core::joinPath(folder, ".x.mem.tmp-AbC123"), "x").ok());

  // c1 is re-revised: its old journal directory goes; c2's stays.
  sync_.cameras[0].revision = 4;
  // Journal directories are named from revision and id. With c1 now at 4 the directory for
  // revision 3 has no match, while c2 at 5 still has one.
  store_.cleanup(sync_);
  EXPECT_FALSE(core::exists(core::joinPath(journal(), journalCamera(3, "c1"))));
  EXPECT_TRUE(core::exists(core::joinPath(journal(), journalCamera(5, "c2"))));
  EXPECT_FALSE(core::exists(memoryPath(f.data, kEpoch - 1, grant())));
  EXPECT_FALSE(core::exists(core::joinPath(folder, ".x.mem.tmp-AbC123")));
  // A null change only loads the memory, which is how the tests look at the stored state.
  auto m = store_.mem(kEpoch, nullptr, grant());
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->Turns.empty());  // pruned to the views the sync allows

  // Unpaired: everything goes.
  store_.cleanup(link::Sync{});
  EXPECT_FALSE(core::exists(memoryPath(f.data, kEpoch, grant())));
  EXPECT_FALSE(core::exists(journal()));
  EXPECT_TRUE(logged_.empty());
}

// Expiry works from the age of the day files and needs no sync.
TEST_F(StoreTest, ExpireJournalsPrunesEveryScope) {
  const auto c1 = sync_.cameras[0];
  store_.recordAgentObservation(kEpoch, f.now() - 1h, "old soon", std::nullopt, c1);
  // The path is worked out before the clock moves, because the same expression afterwards would
  // name a different day.
  const std::string day =
      core::joinPath(core::joinPath(journal(), journalCamera(3, "c1")), journalDay(f.now() - 1h));
  ASSERT_TRUE(core::exists(day));
  // The entry was one hour old, so it is now 32 days and one hour old, past what the journal
  // keeps.
  f.clock.advance(32 * 24h);
  store_.expireJournals(f.now());
  EXPECT_FALSE(core::exists(day));
  EXPECT_TRUE(logged_.empty());
}

// Runs the commands in sequence on one memory, so the generation numbers at the end depend on the
// steps before them.
TEST_F(StoreTest, MemoryCommands) {
  std::vector<std::pair<std::string, std::string>> sent;
  std::vector<std::string> failed;
  auto emit = [&](const std::string& type, const std::string& m) { sent.emplace_back(type, m); };
  auto fail = [&](const std::string& code) { failed.push_back(code); };

  // False means the intent is left to the caller and nothing is emitted. True means the command
  // was dealt with, even when the outcome went to fail.
  EXPECT_FALSE(store_.memoryCommand(emit, fail, job("")));
  EXPECT_FALSE(store_.memoryCommand(emit, fail, job("ask")));

  ASSERT_TRUE(store_.memoryCommand(emit, fail, job("memory")));
  ASSERT_EQ(sent.size(), 2u);
  // An empty memory still gets a visible reply, a single dash, followed by done. The token counts
  // are zero.
  EXPECT_EQ(sent[0], std::make_pair(std::string("delta"), std::string(R"({"text":"—"})")));
  EXPECT_EQ(sent[1].first, "done");
  EXPECT_EQ(
      json::parse(sent[1].second)["usage"],
      json::parse(R"({"inputTokens":0,"outputTokens":0,"cachedTokens":0,"cacheWriteTokens":0})"));

  const auto c1 = sync_.cameras[0];
  ASSERT_TRUE(store_
                  .mem(
                      kEpoch,
                      [](agentMemory& mm) {
                        // Both rules are listed with a newline between them: 18 + 1 + 1500 = 1519
                        // characters. Each saved instruction also raises Generation, so it is 2
                        // after this change.
                        mm.addInstruction("Tell me about vans", "en");
                        mm.addInstruction(std::string(1500, 'y'), "en");
                        mm.Bindings["Tell me about vans"] = {{"a1", "SMS"}};
                        mm.Pending["c1"].cameraId = "c1";
                        mm.Pending["c1"].revision = 3;
                        agentLine l;
                        l.role = "user";
                        l.text = "hi";
                        l.at = at("2026-03-10T11:00:00Z");
                        mm.Turns.push_back(l);
                        return true;
                      },
                      grant())
                  .ok());
  sent.clear();
  ASSERT_TRUE(store_.memoryCommand(emit, fail, job("memory")));
  ASSERT_EQ(sent.size(), 4u);  // 1519 code points: 600 + 600 + 319, then done
  EXPECT_EQ(json::parse(sent[0].second)["text"].get<std::string>().substr(0, 19),
            "Tell me about vans\n");
  EXPECT_EQ(json::parse(sent[2].second)["text"].get<std::string>().size(), 319u);

  // Six minutes between entries is more than the five-minute rule, so all eight are stored, from
  // 10:00 to 10:42.
  for (int i = 0; i < 8; ++i) {
    store_.recordAgentObservation(kEpoch, f.now() - 2h + i * 6min, "seen " + std::to_string(i),
                                  std::nullopt, c1);
  }
  sent.clear();
  ASSERT_TRUE(store_.memoryCommand(emit, fail, job("journal")));
  const std::string shown = json::parse(sent[0].second)["text"];
  // The reply lists the last six of the eight entries, oldest first, so it begins with number 2 at
  // 10:00 + 2 * 6 minutes = 10:12. Six lines are joined by five newlines.
  EXPECT_EQ(shown.substr(0, shown.find('\n')), "2026-03-10 10:12 Garage: seen 2");
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 5);

  sent.clear();
  ASSERT_TRUE(store_.memoryCommand(emit, fail, job("forget")));
  EXPECT_EQ(json::parse(sent[0].second)["text"], "Memory cleared.");
  auto m = store_.mem(kEpoch, nullptr, grant());
  ASSERT_TRUE(m.ok());
  // Two instructions brought the generation to 2 and forgetting adds one more. It is not reset to
  // 0, so a decision made on the old rules cannot pass as current.
  EXPECT_EQ(m->Generation, 3u);
  EXPECT_TRUE(m->Rules.empty());
  EXPECT_TRUE(m->Turns.empty());
  EXPECT_TRUE(m->Bindings.empty());
  EXPECT_TRUE(m->Pending.empty());
  // Forgetting removes the observations on disk as well as the contents of the memory file.
  EXPECT_FALSE(core::exists(journal()));
  auto pl = job("forget");
  pl.Locale = "pl";
  sent.clear();
  ASSERT_TRUE(store_.memoryCommand(emit, fail, pl));
  EXPECT_EQ(json::parse(sent[0].second)["text"], "Pamięć usunięta.");
  EXPECT_TRUE(failed.empty());

  // Views that differ from the Agent's cameras: refused before memory is touched.
  auto stale = job("forget");
  // The sync has c1 at 3, so the views no longer equal the agent's cameras.
  stale.Views["c1"] = 2;
  ASSERT_TRUE(store_.memoryCommand(emit, fail, stale));
  EXPECT_THAT(failed, ElementsAre("privacy_changed"));
  // An intent that is no memory command has no reply.
  ASSERT_TRUE(store_.memoryCommand(emit, fail, job("remember")));
  EXPECT_THAT(failed, ElementsAre("privacy_changed", "agent_unavailable"));
  // The first forget made it 3 and the Polish one 4. The refused job and the unknown intent added
  // nothing.
  EXPECT_EQ(store_.mem(kEpoch, nullptr, grant())->Generation, 4u);
}

// A memory file that cannot be opened must not be replaced, not even by a command that would clear
// it.
TEST_F(StoreTest, DamagedMemoryMakesTheAgentUnavailable) {
  ASSERT_TRUE(store_
                  .mem(
                      kEpoch,
                      [](agentMemory& mm) {
                        ++mm.Generation;
                        return true;
                      },
                      grant())
                  .ok());
  const std::string path = memoryPath(f.data, kEpoch, grant());
  std::string bytes = *core::readFile(path);
  // Flipping one bit of the last byte is enough to make the sealed file unreadable.
  bytes.back() ^= 1;
  ASSERT_TRUE(core::writeFileAtomic(path, bytes).ok());
  std::vector<std::string> failed;
  ASSERT_TRUE(store_.memoryCommand([](const std::string&, const std::string&) {},
                                   [&](const std::string& c) { failed.push_back(c); },
                                   job("forget")));
  EXPECT_THAT(failed, ElementsAre("agent_unavailable"));
  // Comparing all bytes shows that the refused command left the damaged file as it was.
  EXPECT_EQ(*core::readFile(path), bytes);
}

// Fills the journal for the recall tests: c1 has entries at 15:00, 15:10 and 15:20 yesterday, of
// which only the middle one mentions a car, and c2 has one at 11:00 today. The ten-minute steps
// keep the five-minute rule from merging them.
class RecallTest : public StoreTest {
 protected:
  void SetUp() override {
    const core::WallTime yesterday = at("2026-03-09T15:00:00Z");
    for (int i = 0; i < 3; ++i) {
      store_.recordAgentObservation(kEpoch, yesterday + i * 10min,
                                    i == 1 ? "A red car parks." : "An empty drive.", std::nullopt,
                                    sync_.cameras[0]);
    }
    store_.recordAgentObservation(kEpoch, f.now() - 1h, "A car on the lawn.", std::nullopt,
                                  sync_.cameras[1]);
  }
};

// The period "live" ends recall after the first request: the result is empty although both cameras
// have entries, and no recall step is reported.
TEST_F(RecallTest, QuestionAboutNowMakesExactlyOneRequest) {
  model_.replies = {R"({"scope":"all","period":"live","terms":[]})"};
  auto r = store_.recall(core::Context::background(f.clock), job("ask", "What is happening now?"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->empty());
  ASSERT_EQ(model_.requests.size(), 1u);
  EXPECT_EQ(model_.requests[0].instruction, inference::kJournalQueryInstruction);
  // As the model sees it: the question after the examples, the catalog names in the scope enum.
  const json& body = model_.requests[0].body;
  EXPECT_EQ(body["messages"].back()["content"], model_.requests[0].user);
  // The model may answer with a camera name or one of three fixed words, so the allowed values are
  // built anew from the catalog.
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"]["properties"]["scope"]["enum"],
            json::parse(R"(["Garage","Garden","all","multiple","unavailable"])"));
  EXPECT_EQ(model_.requests[0].user,
            R"({"question":"What is happening now?","cameras":{"c1":"Garage","c2":"Garden"}})");
  EXPECT_EQ(model_.requests[0].frames, 0u);
  EXPECT_TRUE(steps_.empty());
}

TEST_F(RecallTest, YesterdayOnOneCameraRanksItsJournal) {
  // The reply has odd key case, a lower-case camera name and an unknown key. All of it is
  // accepted: names match without regard to case and x is ignored.
  model_.replies = {R"({"Scope":"garage","PERIOD":"yesterday","terms":["car","samochód"],"x":1})"};
  auto r = store_.recall(core::Context::background(f.clock), job("ask", "Was there a car?"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Of the three Garage entries from yesterday, only the one containing "car" is returned. The c2
  // entry also mentions a car but is outside both the scope and the period.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Text, "Garage: A red car parks.");
  EXPECT_EQ(model_.requests.size(), 1u);
  EXPECT_THAT(steps_, ElementsAre("recall"));
}

TEST_F(RecallTest, CustomPeriodAndSeveralPlacesAskForASearchPlan) {
  // Neither "multiple" nor "custom" says which cameras or dates are meant, so one second request
  // asks for both. Its names are matched after trimming and without regard to case, and the empty
  // "to" leaves the period open up to now.
  model_.replies = {R"({"scope":"multiple","period":"custom","terms":["car"]})",
                    R"({"from":"2026-03-09","to":"","cameras":[" Garage","GARDEN"]})"};
  auto r = store_.recall(core::Context::background(f.clock), job("ask", "Cars since yesterday?"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(model_.requests.size(), 2u);
  EXPECT_EQ(model_.requests[1].instruction, inference::kSearchPlanInstruction);
  // The plan is requested as a plain JSON object, unlike the first request with its schema, so the
  // names it returns are not tied to the catalog.
  EXPECT_EQ(model_.requests[1].body["response_format"]["type"], "json_object");
  const json plan = json::parse(model_.requests[1].user);
  EXPECT_EQ(plan["now"], "2026-03-10T12:00:00Z");
  EXPECT_EQ(plan["scope"], "multiple");
  EXPECT_EQ(plan["period"], "custom");
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].CameraID, "c2");  // newer first on equal scores
  EXPECT_EQ((*r)[1].Text, "Garage: A red car parks.");
}

// Each case lists the replies in the order they are requested; those with one reply are settled
// without a search plan. Malformed queries and dates give a specific error, while a scope that
// selects no usable camera, or "multiple" with only one, gives an empty result.
TEST_F(RecallTest, RefusedSearchPlans) {
  struct Case {
    std::vector<std::string> replies;
    core::Error want;  // ok: an empty result
  } cases[] = {
      {{R"({"scope":"","period":"any","terms":[]})"}, kInvalidJournalQuery},
      {{R"({"scope":"all","period":"any","terms":["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16","17"]})"},
       kInvalidJournalQuery},
      {{R"({"scope":"all","period":"soon","terms":[]})"}, kInvalidJournalPeriod},
      {{R"({"scope":"all","period":"custom","terms":[]})", R"({"from":"","to":""})"},
       kMissingJournalDates},
      {{R"({"scope":"all","period":"custom","terms":[]})",
        R"({"from":"2026-03-09","to":"2026-03-08"})"},
       kInvalidJournalDates},
      {{R"({"scope":"all","period":"custom","terms":[]})", R"({"from":"last week"})"},
       kInvalidJournalDates},
      {{R"({"scope":"unavailable","period":"any","terms":[]})"}, {}},
      {{R"({"scope":"Attic","period":"any","terms":[]})"}, {}},
      {{R"({"scope":"multiple","period":"any","terms":[]})", R"({"cameras":["Garage"]})"}, {}},
  };
  for (const auto& c : cases) {
    model_.replies = c.replies;
    // Without this the fake model would go on counting from the previous case and run past the end
    // of the script.
    model_.requests.clear();
    auto r = store_.recall(core::Context::background(f.clock), job("ask"));
    if (c.want.ok()) {
      ASSERT_TRUE(r.ok()) << c.replies[0] << ": " << r.error().text();
      EXPECT_TRUE(r->empty()) << c.replies[0];
    } else {
      ASSERT_FALSE(r.ok()) << c.replies[0];
      EXPECT_TRUE(core::is(r.error(), c.want)) << c.replies[0] << ": " << r.error().text();
    }
  }
  // Replies that are not the asked-for JSON, and model failures, are returned as errors.
  for (const char* reply : {"not json", R"({"scope":1,"period":"any","terms":[]})", "[]"}) {
    model_.replies = {reply};
    model_.requests.clear();
    EXPECT_FALSE(store_.recall(core::Context::background(f.clock), job("ask")).ok()) << reply;
  }
  // The failure is checked before the script, so the requests left from the loop do not matter
  // here.
  model_.failWith = core::Error::New("local agent unavailable");
  EXPECT_FALSE(store_.recall(core::Context::background(f.clock), job("ask")).ok());
}

TEST_F(RecallTest, ReservedCameraNamesArePrefixedAndWithoutAJournalNothingIsAsked) {
  // "all" is also a scope word, so under its own name this camera could not be told apart from a
  // question about every camera.
  sync_.cameras[1].data.name = "all";
  publish();
  model_.replies = {R"({"scope":"camera:all","period":"any","terms":[]})"};
  auto r = store_.recall(core::Context::background(f.clock), job("ask"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(json::parse(model_.requests[0].user)["cameras"]["c2"], "camera:all");
  // A result from c2 alone shows that the prefixed name was resolved to the camera and not read as
  // the whole catalog.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].CameraID, "c2");

  // With no journal there is nothing to search, so recall returns an empty result before it asks
  // the model, even though a reply is still scripted.
  ASSERT_TRUE(core::removeAll(journal()).ok());
  model_.requests.clear();
  r = store_.recall(core::Context::background(f.clock), job("ask"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(model_.requests.empty());
}

// Of the three cameras only c1 counts: c2 is disabled and c3 belongs to another connector. The
// accepted job therefore lists c1 alone.
TEST(Permitted, ViewsMustEqualTheAgentsCameras) {
  link::Sync s;
  s.zederezAgent = link::ZederezAgentGrant{{}, "zed-1", 7};
  s.cameras = {test::camera("c1", 3), test::camera("c2", 5), test::camera("c3", 1, "zed-2")};
  s.cameras[1].data.enabled = false;
  s.agentCameras = {{"c1", {false, 7}}, {"c2", {false, 7}}, {"c3", {false, 7}}};
  ChatJob j;
  j.Views = {{"c1", 3}};
  j.Camera.id = "zed-1";
  j.Processing.mode = "agent";
  j.Processing.localModelId = "lfm3-vl-2b";
  j.Processing.revision = 7;
  EXPECT_TRUE(permitted(j, s));
  // Each copy changes one thing: a view of the disabled c2, epoch 8 instead of 7, another model
  // id, or no views. Any one of them is enough for a refusal.
  auto more = j;
  more.Views["c2"] = 5;
  auto epoch = j;
  epoch.Processing.revision = 8;
  auto model = j;
  model.Processing.localModelId = "other";
  auto none = j;
  none.Views.clear();
  for (const auto* refused : {&more, &epoch, &model, &none}) EXPECT_FALSE(permitted(*refused, s));
}

}  // namespace
}  // namespace zederez::memory
