// The Agent against the real local runtime: preparation from a fresh computer (downloads, runtime
// installation, the fake model server started and probed), the hardware modes, and model requests
// with their queues, locks, errors and restarts. Real processes; loopback only.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "core/encoding.h"
#include "core/files.h"
#include "inference/agent_hardware.h"
#include "inference/agent_world.h"
#include "inference/camera_agent_model.h"
#include "inference/instructions.h"
#include "models/local_models.h"
#include "support/temp_dir.h"
#include "vision/image.h"

namespace zederez::inference {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::readAll;
using test::writeAll;

// Drives prepareAgent and agentCompletion end to end and compares their results, the hardware
// report and the preparation state with what the fake server wrote down. Two logs in each test's
// directory carry that evidence: argv.jsonl gets a line per launch, requests.jsonl an event per
// request and per answer. The fake takes its script at start, so a test that changes the script
// must have the server stopped before its next request. The world is shared by all tests, so its
// fetch counts are compared as differences. Creating it during static initialization registers it
// before gtest runs anything.
test::AgentWorld* world = test::installAgentWorld(FAKE_LLAMA_SERVER);

// Gives each test its own directory, logs and local models instance, so launch counts start at
// zero. The environment variables are set before any server can start, because a child process
// gets its environment at launch.
class AgentRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZEDEREZ_FAKE_LLAMA_ARGV", data_.file("argv.jsonl").c_str(), 1);
    ::setenv("ZEDEREZ_FAKE_LLAMA_CONFIG", data_.file("fake.json").c_str(), 1);
    fake(json::object());
    lm_ = models::zederezLocalModels(data_.path());
    // Points at a file that does not exist, so a real GPU in the machine cannot change the
    // results; tests that want one switch to the world's nvidia-smi.
    lm_->setNvidiaProgramForTest(data_.file("no-nvidia-smi"));
  }
  void TearDown() override { models::closeZederezLocalModels(data_.path()); }

  // The fake's configuration for its next start; every request goes to the record.
  void fake(json config) {
    // Added to every script, so requests from before and after a restart land in one log and can
    // be counted together.
    config["requestLog"] = data_.file("requests.jsonl");
    writeAll(data_.file("fake.json"), config.dump());
  }
  // A log that does not exist yet reads as an empty list, which is how launches() can be 0 before
  // the first start.
  std::vector<json> lines(const std::string& file) {
    std::vector<json> out;
    std::ifstream in(data_.file(file));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Leaves out the "answered" events, so an index here counts requests only; a test that needs the
  // order of both kinds reads lines() itself.
  std::vector<json> requests() {
    std::vector<json> out;
    for (auto& l : lines("requests.jsonl")) {
      if (l["event"] == "request") out.push_back(l);
    }
    return out;
  }
  // Failed starts count too: with exitAtStart set, a single request adds three.
  size_t launches() { return lines("argv.jsonl").size(); }
  // Waits (bounded) until the fake has recorded `n` requests.
  void awaitRequests(size_t n) {
    for (int i = 0; i < 1000 && requests().size() < n; ++i) std::this_thread::sleep_for(10ms);
    // A failed ASSERT in a helper returns only from the helper; the calling test records the
    // failure and goes on.
    ASSERT_GE(requests().size(), n);
  }

  core::Error prepare(const std::string& mode, agentPrepareEnv env = {}) {
    // Zero stands for "not measurable" and skips the disk check, so the free space of the machine
    // running the tests does not matter.
    if (!env.diskFree) env.diskFree = [](const std::string&) -> int64_t { return 0; };
    return prepareAgent(*lm_, core::Context::background(), mode, env);
  }
  core::Result<std::string> ask(const core::Context& ctx, std::string_view instruction,
                                std::string_view user,
                                const std::vector<UploadFrame>& frames = {}) {
    return agentCompletion(*lm_, ctx, instruction, user, frames);
  }
  // Passes no role, so the request takes the patrol place and slot 0.
  core::Result<std::string> ask(std::string_view user) {
    return ask(core::Context::background(), "Describe.", user);
  }

  test::TempDir data_{"zederez-agent"};
  // Members are destroyed in reverse order, so this pointer goes before data_; TearDown has closed
  // the instance by then.
  std::shared_ptr<models::localModels> lm_;
};

TEST_F(AgentRuntimeTest, PreparationFromAFreshComputerEndsReadyOnTheCpu) {
  // Before any preparation inference is blocked and nothing is started.
  auto blocked = ask("hello");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(core::is(blocked.error(), kAgentHardwareUnavailable));

  std::vector<double> progress;
  agentPrepareEnv env;
  env.onProgress = [&] {
    if (auto p = lm_->prepState().agentDownload) progress.push_back(*p);
  };
  core::Error err = prepare("auto", env);
  ASSERT_TRUE(err.ok()) << err.text();

  // Progress rose through both files to the whole and was cleared at the end.
  ASSERT_GE(progress.size(), 3u);
  // One fraction covers both files, so it must not fall back when the projector begins.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_GT(progress.front(), 0.0);
  // The model is 2,097,485 of 3,146,138 bytes, about two thirds. A first report below 0.9 shows
  // that progress comes during the transfer and not just at the end.
  EXPECT_LT(progress.front(), 0.9);
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  EXPECT_FALSE(lm_->prepState().agentDownload.has_value());
  EXPECT_EQ(readAll(*lm_->modelFilePath(models::kLocalModelID, 0)), world->model);
  EXPECT_EQ(readAll(*lm_->modelFilePath(models::kLocalModelID, 1)), world->projector);

  link::agentHardwareReport ready;
  ready.gpuAvailable = false;
  ready.active = "cpu";
  ready.appliedMode = "auto";
  EXPECT_EQ(hardwareReport(*lm_, "ready"), ready);
  // A backend counts as active only in the "ready" phase; in the others the report is the same
  // without it.
  link::agentHardwareReport installing = ready;
  installing.active.clear();
  EXPECT_EQ(hardwareReport(*lm_, "installing"), installing);
  EXPECT_EQ(lm_->prepState().agentBackend, "cpu");
  EXPECT_FALSE(lm_->prepState().blockInference);

  // The probe: the generated picture, as the only frame, sent as a plain request on slot 0.
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["kind"], "plain");
  EXPECT_EQ(seen[0]["userText"], "Can you see this image?");
  EXPECT_EQ(seen[0]["id_slot"], 0);
  ASSERT_EQ(seen[0]["images"], 1);
  auto probe = agentProbeFrame();
  ASSERT_TRUE(probe.ok());
  auto pixels = vision::decodeJPEG(*core::base64Decode(probe->JPEG));
  ASSERT_TRUE(pixels.ok());
  // The fake hashes decoded RGBA pixels, not the JPEG bytes, so the same is built here row by row:
  // 640 * 360 * 4 = 921,600 bytes. A frame generated now can stand in for the one sent, as only
  // its time differs.
  std::string rows;
  for (int y = 0; y < pixels->height(); ++y) {
    rows.append(reinterpret_cast<const char*>(pixels->at(0, y)), pixels->width() * 4);
  }
  EXPECT_EQ(seen[0]["imageInfo"][0]["width"], 640);
  EXPECT_EQ(seen[0]["imageInfo"][0]["height"], 360);
  EXPECT_EQ(seen[0]["imageInfo"][0]["sha256"], core::sha256Hex(rows));

  // The Agent answers now; a second preparation downloads nothing again.
  auto answer = ask("hello");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(*answer, "fake reply");
  // Other tests fetch from the same world, so only the change in this count means anything.
  const size_t modelFetches = world->requestsFor(test::kModelPath);
  ASSERT_TRUE(prepare("cpu").ok());
  EXPECT_EQ(world->requestsFor(test::kModelPath), modelFetches);
  EXPECT_EQ(hardwareReport(*lm_, "ready").appliedMode, "cpu");
}

TEST_F(AgentRuntimeTest, HardwareModesAndTheirIssues) {
  // "gpu" without a GPU: nothing is installed or started.
  core::Error err = prepare("gpu");
  EXPECT_TRUE(core::is(err, kNoSupportedGPU));
  EXPECT_EQ(hardwareReport(*lm_, "failed").issue, "gpu_unavailable");
  EXPECT_EQ(launches(), 0u);
  EXPECT_FALSE(core::exists(lm_->runtimeDir("cpu")));
  EXPECT_TRUE(lm_->prepState().blockInference);

  err = prepare("fast");
  EXPECT_TRUE(core::is(err, kUnknownHardwareMode));
  // The "gpu_unavailable" of the attempt before must not survive into this one.
  EXPECT_EQ(hardwareReport(*lm_, "failed").issue, "");

  // An NVIDIA GPU whose CUDA start fails: "auto" falls back to the CPU and says so.
  lm_->setNvidiaProgramForTest(world->nvidiaSMI());
  err = prepare("auto");
  ASSERT_TRUE(err.ok()) << err.text();
  link::agentHardwareReport expected;
  expected.gpuAvailable = true;
  expected.gpuName = "NVIDIA Fake 4090";
  expected.active = "cpu";
  expected.appliedMode = "auto";
  expected.issue = "gpu_failed";
  EXPECT_EQ(hardwareReport(*lm_, "ready"), expected);
  // The CUDA build is unpacked and lists its device; only the start after that fails, so its
  // directory exists even though the CPU ends up active.
  EXPECT_TRUE(core::exists(lm_->runtimeDir("cuda")));
  EXPECT_TRUE(ask("hello").ok());

  // "gpu" has no fallback: the runtime is stopped and inference blocked.
  err = prepare("gpu");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(hardwareReport(*lm_, "failed").issue, "gpu_failed");
  EXPECT_EQ(hardwareReport(*lm_, "ready").active, "");
  // The CPU server left by the "auto" run was still able to answer; a failed "gpu" must not leave
  // it serving in a mode the user did not choose.
  EXPECT_FALSE(lm_->running());
  EXPECT_TRUE(core::is(ask("hello").error(), kAgentHardwareUnavailable));
}

TEST_F(AgentRuntimeTest, ACancelledPreparationRecordsNoIssueAndKeepsInferenceBlocked) {
  auto cancellable = core::withCancel(core::Context::background());
  core::Cancel& cancel = cancellable.second;
  agentPrepareEnv env;
  env.diskFree = [](const std::string&) -> int64_t { return 0; };
  // The first progress report ends the context, so preparation stops among the downloads, before
  // any server is launched.
  env.onProgress = [&] { cancel(); };  // the hardware mode changed during the downloads
  core::Error err = prepareAgent(*lm_, cancellable.first, "auto", env);
  EXPECT_TRUE(core::is(err, core::kCancelled)) << err.text();
  EXPECT_EQ(hardwareReport(*lm_, "installing").issue, "");
  // The mode is recorded even though preparation did not finish, while the progress value is
  // cleared on this early exit as well.
  EXPECT_EQ(hardwareReport(*lm_, "installing").appliedMode, "auto");
  EXPECT_FALSE(lm_->prepState().agentDownload.has_value());
  EXPECT_TRUE(lm_->prepState().blockInference);
  EXPECT_EQ(launches(), 0u);
  // The next preparation completes the downloads and ends ready.
  ASSERT_TRUE(prepare("auto").ok());
  EXPECT_EQ(readAll(*lm_->modelFilePath(models::kLocalModelID, 0)), world->model);
}

TEST_F(AgentRuntimeTest, DiskCheckKeepsAMarginBeyondTheMissingBytes) {
  // Model and projector together, 2,097,485 + 1,048,653 = 3,146,138 bytes. The runtime archive is
  // not part of the sum: the third row passes with exactly this plus the margin, though no runtime
  // is installed yet.
  const int64_t missing = world->modelBytes();
  struct {
    int64_t free;
    bool refused;
  } cases[] = {
      {100 << 20, true},                       // 100 MiB free
      {missing + kAgentDiskMargin - 1, true},  // one byte short of the margin
      {missing + kAgentDiskMargin, false},     // exactly enough
      {0, false},                              // not measurable: the check is skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    (void)core::removeAll(lm_->dir() + "/" + models::kLocalModelID);
    // The files were just deleted, so each row misses the same bytes. A refusal has to come before
    // the first fetch and leave this count unchanged.
    const size_t before = world->requestsFor(test::kModelPath);
    agentPrepareEnv env;
    env.diskFree = [&](const std::string&) { return c.free; };
    core::Error err = prepare("cpu", env);
    if (c.refused) {
      EXPECT_TRUE(core::is(err, kInsufficientAgentSpace)) << err.text();
      EXPECT_EQ(hardwareReport(*lm_, "failed").issue, "disk_space");
      EXPECT_EQ(world->requestsFor(test::kModelPath), before);
    } else {
      EXPECT_TRUE(err.ok()) << err.text();
      // After a refused row this also shows that its "disk_space" issue was cleared.
      EXPECT_EQ(hardwareReport(*lm_, "ready").issue, "");
    }
  }
}

TEST_F(AgentRuntimeTest, OneRequestPerRoleInFlight) {
  ASSERT_TRUE(prepare("cpu").ok());
  // A rule without "contains" applies to every request, so each answer takes 1.5 seconds and the
  // three roles are sure to overlap.
  fake({{"scenario", {{{"delayMs", 1500}}}}});
  {
    // The new configuration takes effect with the next start.
    std::unique_lock lock(lm_->runtimeMu());
    lm_->stop();
  }
  const size_t before = requests().size();
  auto background = core::Context::background();
  std::vector<std::future<core::Result<std::string>>> calls;
  calls.push_back(std::async(std::launch::async, [&] { return ask(background, "a", "patrol"); }));
  calls.push_back(std::async(std::launch::async, [&] {
    return ask(withAgentRole(background, kRoleWatcher), "a", "watcher");
  }));
  calls.push_back(std::async(
      std::launch::async, [&] { return ask(withAgentRole(background, kRoleChat), "a", "chat"); }));
  // Once all three are recorded the patrol place is known to be taken; without this wait the
  // second patrol request could get it first.
  awaitRequests(before + 3);

  // A second patrol request waits for the first and gives up when its context ends.
  auto waiting = core::withTimeout(background, 300ms);
  auto second = ask(waiting.first, "a", "second patrol");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(core::is(second.error(), core::kDeadlineExceeded));
  for (auto& c : calls) EXPECT_TRUE(c.get().ok());

  auto seen = requests();
  ASSERT_EQ(seen.size(), before + 3);  // the second patrol request never reached the model
  std::map<std::string, int> slots;
  int most = 0;
  // Starts at `before` to leave out the probe that preparation sent.
  for (size_t i = before; i < seen.size(); ++i) {
    slots[seen[i]["userText"]] = seen[i]["id_slot"];
    most = std::max(most, seen[i]["inFlight"].get<int>());
  }
  EXPECT_EQ(slots, (std::map<std::string, int>{{"patrol", 0}, {"watcher", 1}, {"chat", 2}}));
  // Each request records how many the server was handling, so a maximum of 3 proves that the roles
  // ran side by side and not one after another.
  EXPECT_EQ(most, 3);
}

TEST_F(AgentRuntimeTest, IncompleteAnswersAndRefusalsAreErrorsAndNeverRetried) {
  ASSERT_TRUE(prepare("cpu").ok());
  // Rules are picked by a word in the user text. "empty" has nothing left once its thinking is
  // removed, and "unclosed" never reaches an answer, so both must count as incomplete; "thought"
  // has text after its thinking and succeeds with that text alone.
  fake({{"scenario",
         {{{"contains", "length"}, {"finishReason", "length"}},
          {{"contains", "two"}, {"choices", 2}},
          {{"contains", "empty"}, {"content", "<think>checking</think>  \n"}},
          {{"contains", "unclosed"}, {"content", "<think>still thinking"}},
          {{"contains", "fail"}, {"mode", "error500"}},
          {{"contains", "redirect"}, {"mode", "redirect"}},
          {{"contains", "thought"}, {"think", "the porch is empty"}, {"reply", "Nobody."}}}}});
  {
    std::unique_lock lock(lm_->runtimeMu());
    lm_->stop();
  }
  struct {
    const char* user;
    const core::Error* err;
  } cases[] = {
      {"length", &kIncompleteLocalAnswer}, {"two", &kIncompleteLocalAnswer},
      {"empty", &kIncompleteLocalAnswer},  {"unclosed", &kIncompleteLocalAnswer},
      {"fail", &kLocalAgentUnavailable},   {"redirect", &models::kLocalRedirect},
  };
  const size_t before = requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto r = ask(c.user);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(core::is(r.error(), *c.err)) << r.error().text();
  }
  auto thought = ask("thought");
  ASSERT_TRUE(thought.ok()) << thought.error().text();
  EXPECT_EQ(*thought, "Nobody.");
  auto seen = requests();
  // Six failing requests and one good one make seven; a retry of any of them would raise the count
  // and shift the order checked below.
  ASSERT_EQ(seen.size(), before + std::size(cases) + 1);  // each exactly once
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen[before + i]["userText"], cases[i].user);
  }
}

TEST_F(AgentRuntimeTest, PreparationWaitsForARequestInFlightAndRefusesNewOnesAtOnce) {
  ASSERT_TRUE(prepare("cpu").ok());
  fake({{"scenario", {{{"contains", "slow"}, {"delayMs", 1500}}}}});
  {
    std::unique_lock lock(lm_->runtimeMu());
    lm_->stop();
  }
  const size_t before = requests().size();
  auto slow = std::async(std::launch::async, [&] { return ask("slow"); });
  // The request must have reached the model before preparation begins, or it could be refused
  // itself.
  awaitRequests(before + 1);

  std::atomic<bool> prepared{false};
  auto preparation = std::async(std::launch::async, [&] {
    core::Error e = prepare("cpu");
    prepared = true;
    return e;
  });
  // Inference is blocked as soon as preparation starts, while the slow request still runs; the
  // loop allows about 2.5 seconds for that.
  for (int i = 0; i < 500 && !lm_->prepState().blockInference; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(lm_->prepState().blockInference);
  // Asks as chat because a patrol request would queue behind the slow one, and the refusal could
  // then not be told from waiting.
  auto refused = ask(withAgentRole(core::Context::background(), kRoleChat), "a", "chat");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(core::is(refused.error(), kAgentHardwareUnavailable));
  EXPECT_FALSE(prepared);  // refused at once, not after the preparation

  auto answer = slow.get();
  EXPECT_TRUE(answer.ok());
  ASSERT_TRUE(preparation.get().ok());
  // The probe reached the model only after the request in flight had been answered.
  auto all = lines("requests.jsonl");
  size_t answeredAt = 0, probeAt = 0;
  // The sequence number links the slow request to its own "answered" event in the log.
  const int64_t slowSeq = requests()[before]["seq"];
  // The last match wins, so probeAt ends at the probe of the second preparation and not at the one
  // from the start of the test.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i]["event"] == "answered" && all[i]["seq"] == slowSeq) answeredAt = i;
    if (all[i]["event"] == "request" && all[i]["userText"] == "Can you see this image?")
      probeAt = i;
  }
  EXPECT_GT(probeAt, answeredAt);
  EXPECT_TRUE(ask("again").ok());
}

TEST_F(AgentRuntimeTest, AKilledServerIsRestartedAndAFailingRestartSendsTheAgentBack) {
  ASSERT_TRUE(prepare("cpu").ok());
  ASSERT_TRUE(ask("first").ok());
  const int pid = requests().back()["pid"];
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Waits until the runtime has noticed the exit, so that the next request starts a new server
  // instead of going to the dead one.
  for (int i = 0; i < 500 && lm_->running(); ++i) std::this_thread::sleep_for(5ms);

  // The restarted server ends in the middle of answering a request about a crash.
  fake({{"scenario", {{{"contains", "crash"}, {"mode", "crash"}}}}});
  auto restarted = ask("after the kill");
  ASSERT_TRUE(restarted.ok()) << restarted.error().text();
  EXPECT_NE(requests().back()["pid"], pid);
  // One launch by preparation and one by the request that found the server gone.
  EXPECT_EQ(launches(), 2u);
  EXPECT_EQ(hardwareReport(*lm_, "ready").active, "cpu");

  auto crashed = ask("crash now");
  ASSERT_FALSE(crashed.ok());
  EXPECT_FALSE(core::is(crashed.error(), kIncompleteLocalAnswer));  // a transport error
  for (int i = 0; i < 500 && lm_->running(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(hardwareReport(*lm_, "ready").active, "");
  // The crash rule is still in the script, but this text does not contain "crash", so the third
  // server answers.
  ASSERT_TRUE(ask("once more").ok());
  EXPECT_EQ(launches(), 3u);

  // Every start of the server fails from now on.
  fake({{"exitAtStart", true}});
  // The last recorded request was answered by the server now running, so its pid is the one to
  // kill.
  ASSERT_EQ(::kill(requests().back()["pid"].get<int>(), SIGKILL), 0);
  for (int i = 0; i < 500 && lm_->running(); ++i) std::this_thread::sleep_for(5ms);
  auto failed = ask("after the second kill");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(core::is(failed.error(), models::kLocalRuntimeStopped)) << failed.error().text();
  // 3 launches before plus 3 failed ones. The request then gives up and marks the Agent for setup,
  // so the next one is refused without another launch.
  EXPECT_EQ(launches(), 6u);  // three launches, no retry of the request
  EXPECT_TRUE(lm_->prepState().needsSetup);
  EXPECT_TRUE(core::is(ask("blocked").error(), kAgentHardwareUnavailable));
  EXPECT_EQ(hardwareReport(*lm_, "ready").active, "");

  // The next preparation brings the Agent back.
  fake(json::object());
  ASSERT_TRUE(prepare("cpu").ok());
  // A successful preparation has to clear the mark left by the failed restart, or requests would
  // stay blocked.
  EXPECT_FALSE(lm_->prepState().needsSetup);
  EXPECT_TRUE(ask("back").ok());
}

TEST_F(AgentRuntimeTest, TheFakeAnswersByKindTextAndWhatThePicturesShow) {
  ASSERT_TRUE(prepare("cpu").ok());
  // A red object in the lower right quarter of any frame is a van; by kind, the decision is a
  // message; by text, the chat intent is "save".
  fake({{"scenario",
         {{{"kind", "agent_decision"},
           {"image",
            {{"box", {0.5, 0.5, 1.0, 1.0}},
             {"color", {220, 30, 30}},
             {"tolerance", 40},
             {"above", 0.6}}},
           {"reply", {{"decision", "message"}, {"summary", "A red van."}}}},
          {{"kind", "chat_intent"}, {"contains", "whenever"}, {"reply", {{"mode", "save"}}}}}}});
  {
    std::unique_lock lock(lm_->runtimeMu());
    lm_->stop();
  }
  auto picture = [](bool van) {
    vision::RGBAImage img(vision::Rect{0, 0, 160, 90});
    img.fill({0, 0, 160, 90}, {90, 110, 90, 255});
    // The rule looks at x 80 to 160 and y 45 to 90, 80 * 45 = 3600 pixels. The red area inside it
    // is 70 * 38 = 2660 pixels, about 0.74 and so above the 0.6 asked for.
    if (van) img.fill({85, 50, 155, 88}, {220, 30, 30, 255});
    return UploadFrame{.At = core::WallTime(std::chrono::seconds(1767225600)),
                       .JPEG = core::base64Encode(*vision::encodeJPEG(img, 90))};
  };
  const std::string user = R"({"camera":"Yard","freshObservation":"x"})";
  // The same question is asked twice and only the frames differ, so the change of decision must
  // come from the pictures. The second time the van is in just one of the two frames.
  auto quiet = ask(core::Context::background(), kDecisionInstruction, user, {picture(false)});
  ASSERT_TRUE(quiet.ok()) << quiet.error().text();
  auto message =
      ask(core::Context::background(), kDecisionInstruction, user, {picture(false), picture(true)});
  ASSERT_TRUE(message.ok()) << message.error().text();
  // Answers are valid against the schema sent: every member present, enums respected.
  json q = json::parse(*quiet), m = json::parse(*message);
  EXPECT_EQ(q["decision"], "quiet");
  EXPECT_EQ(m["decision"], "message");
  EXPECT_EQ(m["summary"], "A red van.");
  // The script sets only the decision and the summary; the fake fills in the other members from
  // the schema it was sent.
  EXPECT_EQ(m["topic"], "fire");
  EXPECT_EQ(m["ruleNumber"], 0);
  EXPECT_EQ(m.size(), 5u);

  auto chat = withAgentRole(core::Context::background(), kRoleChat);
  EXPECT_EQ(ask(chat, kChatIntentInstruction, "Tell me whenever the gate opens.").valueOr(""),
            R"({"mode":"save"})");
  // Without "whenever" no rule matches, and the fake picks a value the schema allows.
  EXPECT_EQ(ask(chat, kChatIntentInstruction, "Is the gate open?").valueOr(""),
            R"({"mode":"answer"})");
  EXPECT_EQ(ask(chat, kClauseCopyInstruction, "Tell me.").valueOr(""), "fake reply");

  auto seen = requests();
  ASSERT_GE(seen.size(), 5u);
  // The log also holds the probe, so the five requests made here are taken from its end.
  const auto tail = std::vector<json>(seen.end() - 5, seen.end());
  EXPECT_EQ(tail[0]["kind"], "agent_decision");
  // "rule" is the index of the matching script entry, with -1 for none: the quiet picture matched
  // nothing, the van matched entry 0.
  EXPECT_EQ(tail[0]["rule"], -1);
  EXPECT_EQ(tail[0]["temperature"], 0.1);
  EXPECT_EQ(tail[1]["images"], 2);
  EXPECT_EQ(tail[1]["rule"], 0);
  EXPECT_EQ(tail[1]["imageInfo"][1]["width"], 160);
  EXPECT_EQ(tail[2]["kind"], "chat_intent");
  EXPECT_EQ(tail[2]["id_slot"], 2);
  // Checks the JSON type, so a temperature written as 0.0 would fail here, unlike the 0.1 sent for
  // decisions.
  EXPECT_TRUE(tail[2]["temperature"].is_number_integer());
  EXPECT_EQ(tail[2]["images"], 0);
  EXPECT_EQ(tail[3]["rule"], -1);
  EXPECT_EQ(tail[4]["kind"], "clause_copy");
}

}  // namespace
}  // namespace zederez::inference
