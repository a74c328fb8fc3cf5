// Journal recall against the fake model server, through the real request builder: the server's
// request record shows how many requests a question costs and what kind each was.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/http.h"
#include "core/process.h"
#include "inference/camera_agent_model.h"
#include "memory/memory_fixture.h"
#include "memory/memory_store.h"
#include "support/ports.h"
#include "support/scoped_env.h"

namespace zederez::memory {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Each test gets its own fake server process, port, request log and journal. SetUp() needs its
// order: write the key and scenario files, start the server that reads them, wait for a healthy
// answer, then fill the board and the journal. The tests call recall() on store_, whose model
// calls go over real HTTP through infer().
class RecallServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tz_ has already set TZ to UTC when SetUp() runs. tzset() makes the C library read it again,
    // so day boundaries do not depend on the zone of the machine.
    tzset();
    ASSERT_TRUE(core::writeFileAtomic(f.dir.file("key"), "k-123\n").ok());
    // The two journal_query rules are told apart by a phrase in the question, and search_plan
    // answers without one. json::array() is spelled out because empty braces would not become an
    // empty JSON array.
    const json config = {
        {"requestLog", f.dir.file("requests.jsonl")},
        {"scenario",
         json::array({
             {{"kind", "journal_query"},
              {"contains", "right now"},
              {"reply", {{"scope", "all"}, {"period", "live"}, {"terms", json::array()}}}},
             {{"kind", "journal_query"},
              {"contains", "Monday"},
              {"reply", {{"scope", "all"}, {"period", "custom"}, {"terms", {"van"}}}}},
             {{"kind", "search_plan"},
              {"reply", {{"from", "2026-03-09"}, {"to", ""}, {"cameras", json::array()}}}},
         })}};
    ASSERT_TRUE(core::writeFileAtomic(f.dir.file("fake.json"), config.dump()).ok());
    port_ = test::freePort();
    core::ProcessSpec spec;
    spec.argv = {FAKE_LLAMA_SERVER, "-m",     f.dir.file("model.gguf"), "--host",
                 "127.0.0.1",       "--port", std::to_string(port_),    "--api-key-file",
                 f.dir.file("key")};
    spec.extraEnv = {{"ZEDEREZ_FAKE_LLAMA_CONFIG", f.dir.file("fake.json")}};
    spec.dieWithParent = true;
    auto p = core::Process::start(ctx_, spec);
    ASSERT_TRUE(p.ok()) << p.error().text();
    server_.emplace(std::move(*p));
    // The process exists before it listens, so the loop asks every 50 ms until a 200 arrives.
    // After 20 seconds the assertion leaves SetUp() instead of hanging.
    const core::Instant until = core::systemClock().steadyNow() + 20s;
    for (;;) {
      auto r = core::httpDo(ctx_, core::HttpRequest{.url = url("/health")});
      if (r.ok() && r->status == 200) break;
      ASSERT_LT(core::systemClock().steadyNow(), until) << "the fake model server did not start";
      ASSERT_TRUE(core::pause(ctx_, 50ms));
    }

    // The 7 and 3 used here come back in job(), which asks with revision 7 and a view of c1 at 3.
    link::Sync sync;
    sync.zederezAgent = link::ZederezAgentGrant{{}, "zed-1", 7};
    sync.cameras = {test::camera("c1", 3, "zed-1", "Dock")};
    sync.agentCameras = {{"c1", {false, 7}}};
    {
      // The lock covers just this block, so it is released before store_, which holds a pointer to
      // the same board, is called.
      std::lock_guard l(board_.lock());
      board_.setCurrent(sync);
    }
    store_.recordAgentObservation(7, f.now() - 20h, "A white van unloads.", std::nullopt,
                                  sync.cameras[0]);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // The model call as the Zederez makes it, minus the runtime's queue and process management.
  inference::agentInference infer() {
    // The lambda is built while port_ is still 0. That works because it captures this and url()
    // reads port_ at call time, after SetUp() has chosen the port.
    return [this](const core::Context& ctx, std::string_view instruction, std::string_view user,
                  const std::vector<inference::UploadFrame>& frames) -> core::Result<std::string> {
      auto body =
          ZTRY(inference::agentRequestBody(inference::agentRole(ctx), instruction, user, frames));
      core::HttpRequest req{.method = "POST", .url = url("/v1/chat/completions")};
      req.headers = {{"Authorization", "Bearer k-123"}, {"Content-Type", "application/json"}};
      req.body = std::move(body);
      auto r = ZTRY(core::httpDo(ctx, req));
      // Any status other than 200 becomes one fixed error, so a test failure here does not show
      // the HTTP status.
      if (r.status != 200) return inference::kLocalAgentUnavailable;
      return inference::readAgentAnswer(r.body);
    };
  }

  ChatJob job(std::string text) const {
    ChatJob j;
    j.Views = {{"c1", 3}};
    j.Intent = "ask";
    j.Text = std::move(text);
    j.Camera.id = "zed-1";
    j.Camera.data.connectorId = "zed-1";
    j.Processing.revision = 7;
    return j;
  }

  // The kinds of the completion requests the server received, in order.
  std::vector<std::string> recordedKinds() {
    // The file is read from its start on each call, so the list grows across the questions of one
    // test. With no log file yet the result is empty.
    std::vector<std::string> kinds;
    std::ifstream in(f.dir.file("requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line);
      if (j["event"] == "request") kinds.push_back(j["kind"]);
    }
    return kinds;
  }

  // Members are built in this order, so the zone is set before the fixture and the store exist.
  // store_ comes last because it takes pointers to f and board_.
  test::ScopedEnv tz_{"TZ", "UTC"};
  test::MemoryFixture f;
  core::Context ctx_ = core::Context::background();
  int port_ = 0;
  std::optional<core::Process> server_;
  SyncBoard board_;
  MemoryStore store_{MemoryStoreOptions{f.data, &board_, &f.sealer, &f.clock, infer(), nullptr}};
};

TEST_F(RecallServerTest, NowCostsExactlyOneRequestAndAPastPeriodTwo) {
  auto now = store_.recall(ctx_, job("What is happening right now?"));
  ASSERT_TRUE(now.ok()) << now.error().text();
  // The journal does hold an observation, but it is 20 hours old, so a question about the present
  // must not return it.
  EXPECT_TRUE(now->empty());
  EXPECT_EQ(recordedKinds(), std::vector<std::string>{"journal_query"});

  auto past = store_.recall(ctx_, job("Was a van here since Monday?"));
  ASSERT_TRUE(past.ok()) << past.error().text();
  ASSERT_EQ(past->size(), 1u);
  EXPECT_EQ((*past)[0].Text, "Dock: A white van unloads.");
  // The first entry is left over from the first question. The second question adds two: one to
  // classify it, and one to turn its custom period into dates.
  EXPECT_EQ(recordedKinds(),
            (std::vector<std::string>{"journal_query", "journal_query", "search_plan"}));
}

}  // namespace
}  // namespace zederez::memory
