/*
 * Drives run, one attempt at serving the workspace, against a fake workspace and a fake clock,
 * with doubles for media, chat, agent and command runner. The fixture runs the attempt on its own
 * thread; a test advances the clock by one-second rounds, waits until the loop is pausing again
 * and then looks at the doubles. A sync goes out at the start and after every ten rounds, so
 * rounds(10) means one more sync. What the attempt reports is read back from the request bodies.
 */
#include "runtime/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "diagnostics/diagnostics.h"
#include "link/link_fixtures.h"
#include "link/pairing.h"
#include "link/records.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace zederez::runtime {
namespace {

using namespace std::chrono_literals;
using link::Camera;
using link::Record;
using test::FakeWorkspace;

// Shared record of what the doubles were asked, in order.
class Events {
 public:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    // The order of the list is the order in which callers on different threads got the lock, which
    // is what the shutdown tests rely on.
    list_.push_back(std::move(e));
  }
  std::vector<std::string> list() const {
    std::lock_guard lock(mu_);
    return list_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    list_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> list_;
};

// One Ensure call as FakeMedia received it, including calls that it then refused.
struct Ensured {
  std::string id;
  std::string source;
  link::ObservationSettings observation;
};

// Command handlers are not this file's subject: every media call they make fails.
class RefusingCommandMedia final : public commands::CommandMedia {
 public:
  std::pair<std::string, core::WallTime> FrameAfter(const std::string&, core::WallTime) override {
    return {};
  }
  core::Result<std::string> EditorFrame(const core::Context&, const std::string&) override {
    return diagnostics::kCameraUnavailable;
  }
  core::Result<std::vector<std::string>> localCameraInput(const core::Context&,
                                                          const std::string&) override {
    return diagnostics::kLocalCameraUnavailable;
  }
  core::Result<std::string> View(const core::Context&, const std::string&,
                                 const std::string&) override {
    return diagnostics::kCameraUnavailable;
  }
  core::Result<std::string> frameAnswer(const core::Context&, const std::string&,
                                        const std::string&) override {
    return diagnostics::kCameraUnavailable;
  }
  core::Result<std::vector<commands::LocalCamera>> LocalCameras(const core::Context&) override {
    return diagnostics::kLocalCameraUnavailable;
  }
};

// Records its calls and also keeps a small model of the running streams: Ensure adds one,
// Reconcile drops those outside the wanted set, and ForgetCamera drops one. streamSources answers
// from that model, so the attempt sees the effect of its own earlier calls.
class FakeMedia final : public MediaManager {
 public:
  explicit FakeMedia(Events& ev) : ev_(ev) {}
  core::Error Ensure(const core::Context&, const Record<Camera>& cam,
                     const std::string& source) override {
    std::lock_guard lock(mu);
    // Recorded before the failure check, so a refused camera appears in ensured but not in
    // streams.
    ensured.push_back({cam.id, source, cam.data.observation});
    if (failing.count(cam.id)) return core::Error::New("Invalid observation settings");
    streams[cam.id] = source;
    return {};
  }
  void Reconcile(const std::set<std::string>& ids) override {
    std::lock_guard lock(mu);
    reconciled.push_back(ids);
    for (auto it = streams.begin(); it != streams.end();) {
      // erase returns the following iterator, which keeps the loop valid while entries are
      // removed.
      it = ids.count(it->first) ? std::next(it) : streams.erase(it);
    }
    // Just the size is logged, so "reconcile:0" stands for stopping all streams.
    ev_.add("reconcile:" + std::to_string(ids.size()));
  }
  void ForgetCamera(const std::string& id) override {
    std::lock_guard lock(mu);
    forgotten.push_back(id);
    streams.erase(id);
  }
  std::map<std::string, std::string> streamSources() override {
    std::lock_guard lock(mu);
    return streams;
  }
  core::WallTime FrameTime(const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = frames.find(id);
    // A default WallTime stands for a camera without a frame.
    return it == frames.end() ? core::WallTime{} : it->second;
  }
  void waitStopped() override { ev_.add("media stopped"); }
  commands::CommandMedia* commandMedia() override { return &commandMedia_; }

  std::mutex mu;
  std::vector<Ensured> ensured;                   // guarded by mu
  std::vector<std::set<std::string>> reconciled;  // guarded by mu
  std::vector<std::string> forgotten;             // guarded by mu
  std::map<std::string, std::string> streams;     // guarded by mu
  std::map<std::string, core::WallTime> frames;   // guarded by mu
  std::set<std::string> failing;                  // guarded by mu

 private:
  Events& ev_;
  RefusingCommandMedia commandMedia_;
};

// The loop calls Update once in each round, also between syncs, and the fixture uses the updates
// counter as its measure of progress.
class FakeChat final : public ChatWorker {
 public:
  explicit FakeChat(Events& ev) : ev_(ev) {}
  void Update(const link::Sync& s) override {
    {
      std::lock_guard lock(mu);
      last = s;
      ++updates;
    }
    // Wakes awaitRound, which waits on this variable for the counter to pass a given value.
    cv.notify_all();
  }
  void Start(const core::Context&) override { ev_.add("chat started"); }
  void Close() override { ev_.add("chat closed"); }

  std::mutex mu;
  std::condition_variable cv;
  link::Sync last;  // guarded by mu
  int updates = 0;  // guarded by mu

 private:
  Events& ev_;
};

class FakeAgent final : public CameraAgent {
 public:
  explicit FakeAgent(Events& ev) : ev_(ev) {}
  std::string status() override {
    std::lock_guard lock(mu);
    return state;
  }
  std::optional<PatrolStamp> lastPatrol(const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = stamps.find(id);
    if (it == stamps.end()) return std::nullopt;
    // The stamp is handed over whatever revision it belongs to; leaving out an outdated one is up
    // to the attempt.
    return it->second;
  }
  void cleanup(const link::Sync& s) override {
    std::lock_guard lock(mu);
    cleaned.push_back(s);
  }
  void runPatrol(const core::Context& ctx, bool watcher) override {
    ev_.add(watcher ? "patrol started with watcher" : "patrol started");
    // Blocks like a real patrol, so "patrol ended" appears in the events after the attempt has
    // cancelled the context and not before.
    ctx.wait();
    ev_.add("patrol ended");
  }
  void expireJournals(core::WallTime) override { ++journalExpiries; }

  std::mutex mu;
  std::map<std::string, PatrolStamp> stamps;  // guarded by mu
  std::vector<link::Sync> cleaned;            // guarded by mu
  std::string state = "ready";                // guarded by mu
  // Atomic because it is counted and read without mu.
  std::atomic<int> journalExpiries{0};

 private:
  Events& ev_;
};

class FakeRunner final : public commands::CommandRunner {
 public:
  // The executor stays public so that a test can call it directly, in the place of a runner.
  // Submitted syncs are just recorded and none of their commands is run.
  FakeRunner(Events& ev, commands::CommandExecutor e) : execute(std::move(e)), ev_(ev) {}
  void Submit(const link::Sync& s) override {
    std::lock_guard lock(mu);
    submitted.push_back(s);
  }
  void Close() override { ev_.add("runner closed"); }

  commands::CommandExecutor execute;
  std::mutex mu;
  std::vector<link::Sync> submitted;  // guarded by mu

 private:
  Events& ev_;
};

// Collects each state as one "state / detail" string, and the monitoring flag in a list of its
// own, so tests can check both the history and the last value.
class FakeView final : public ViewModel {
 public:
  void set(const std::string& state, const std::string& detail) override {
    std::lock_guard lock(mu);
    states.push_back(state + " / " + detail);
  }
  void monitoring(bool on) override {
    std::lock_guard lock(mu);
    flags.push_back(on);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return states;
  }
  std::string lastState() {
    std::lock_guard lock(mu);
    return states.empty() ? "" : states.back();
  }
  std::mutex mu;
  std::vector<std::string> states;  // guarded by mu
  std::vector<bool> flags;          // guarded by mu
};

// The attempt owns its parts; these forward to doubles the test keeps, so the test can look at
// them after the attempt has released its parts.
class MediaProxy final : public MediaManager {
 public:
  explicit MediaProxy(std::shared_ptr<FakeMedia> m) : m_(std::move(m)) {}
  core::Error Ensure(const core::Context& c, const Record<Camera>& cam,
                     const std::string& s) override {
    return m_->Ensure(c, cam, s);
  }
  void Reconcile(const std::set<std::string>& ids) override { m_->Reconcile(ids); }
  void ForgetCamera(const std::string& id) override { m_->ForgetCamera(id); }
  std::map<std::string, std::string> streamSources() override { return m_->streamSources(); }
  core::WallTime FrameTime(const std::string& id) override { return m_->FrameTime(id); }
  void waitStopped() override { m_->waitStopped(); }
  commands::CommandMedia* commandMedia() override { return m_->commandMedia(); }

 private:
  std::shared_ptr<FakeMedia> m_;
};

class ChatProxy final : public ChatWorker {
 public:
  explicit ChatProxy(std::shared_ptr<FakeChat> c) : c_(std::move(c)) {}
  void Update(const link::Sync& s) override { c_->Update(s); }
  void Start(const core::Context& ctx) override { c_->Start(ctx); }
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<FakeChat> c_;
};

class AgentProxy final : public CameraAgent {
 public:
  explicit AgentProxy(std::shared_ptr<FakeAgent> a) : a_(std::move(a)) {}
  std::string status() override { return a_->status(); }
  std::optional<PatrolStamp> lastPatrol(const std::string& id) override {
    return a_->lastPatrol(id);
  }
  void cleanup(const link::Sync& s) override { a_->cleanup(s); }
  void runPatrol(const core::Context& ctx, bool w) override { a_->runPatrol(ctx, w); }
  void expireJournals(core::WallTime now) override { a_->expireJournals(now); }

 private:
  std::shared_ptr<FakeAgent> a_;
};

class RunnerProxy final : public commands::CommandRunner {
 public:
  explicit RunnerProxy(std::shared_ptr<FakeRunner> r) : r_(std::move(r)) {}
  void Submit(const link::Sync& s) override { r_->Submit(s); }
  void Close() override { r_->Close(); }

 private:
  std::shared_ptr<FakeRunner> r_;
};

// By default an enabled RTSP camera at revision 1 without an integration. The second argument is
// the integration and the third the source, so a mock camera needs an empty string in between.
Record<Camera> camera(std::string id, std::string integration = "", std::string source = "rtsp") {
  Record<Camera> c;
  c.id = std::move(id);
  c.revision = 1;
  c.data.integration = std::move(integration);
  c.data.source = std::move(source);
  c.data.enabled = true;
  return c;
}

std::string syncBody(link::Sync s) {
  // Set here for every body because an answer with another version counts as a failed sync, as
  // FailedSyncKeepsStreamsAndTheAcceptedSync shows with version 2.
  s.protocolVersion = 3;
  return link::encodeSync(s);
}

// The two escaped bytes are a middle dot in UTF-8. The blank behind them also ends the escape,
// which would otherwise take in a following hexadecimal digit.
const char* kConnected3 = "Connected / 3 cameras enabled \xC2\xB7 Open workspace for details";
const char* kAttention = "Needs attention / A camera needs attention. Open workspace.";
const char* kInterrupted = "Needs attention / Workspace connection interrupted. Retrying.";

// Holds what an attempt needs and can run several in a row over the same vault, clock and refusal
// counter. A cancelled context stays cancelled, so after a cancel a test must assign a new one to
// runCtx before the next start.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { writeVault("bearer-xyz", {}); }
  // The thread must be joined before the members it uses are destroyed. cancel() ends just the
  // context made by the fixture, so a test that replaced runCtx has to cancel its own before it
  // returns.
  void TearDown() override {
    cancel();
    (void)finish();
  }

  void writeVault(const std::string& credential, const std::map<std::string, std::string>& cams) {
    // An empty credential means an unpaired device, so the id is left empty with it.
    test::writeVaultFile(dir.path(), keys.sealer, credential, credential.empty() ? "" : "zid-1",
                         cams);
  }

  // The workspace answers every sync with `syncs(n)` (n counts from 0).
  void answerSyncs(std::function<core::Result<core::HttpResponse>(int)> syncs) {
    ws.setHandler([this, syncs](const test::SeenRequest& r) -> core::Result<core::HttpResponse> {
      // The count runs on across attempts and is not reset when the answers are replaced, so n is
      // the index since the test began unless the test sets syncCount back.
      if (r.path == "device/sync") return syncs(syncCount++);
      return FakeWorkspace::reply(200, "{}");
    });
  }
  void answerAlways(link::Sync s) {
    // Encoded once here, so later changes to the caller's Sync do not show in the answers.
    const std::string body = syncBody(std::move(s));
    answerSyncs([body](int) { return FakeWorkspace::reply(200, body); });
  }

  // The factories make new doubles for each attempt, publish them through setPart and hand the
  // attempt a proxy. They run on the attempt's thread and capture this, so the fixture must
  // outlive the attempt.
  RunConfig config() {
    RunConfig cfg;
    cfg.dataDir = dir.path();
    cfg.view = &view;
    cfg.sealer = &keys.sealer;
    cfg.refusals = &refusals;
    cfg.transport = ws.transport();
    cfg.locale = "en";
    cfg.pairingOut = pairingOut;
    cfg.logFailure = [this](std::string_view stage, const core::Error& err) {
      std::lock_guard lock(logMu);
      failures.push_back(std::string(stage) + ": " + diagnostics::diagnosticCode(err));
    };
    cfg.parts.startMedia = [this](
                               const core::Context&,
                               const std::string&) -> core::Result<std::unique_ptr<MediaManager>> {
      auto m = std::make_shared<FakeMedia>(events);
      {
        // The refusals and frame times are copied before the attempt gets the part, so a test has
        // to set those fixture fields before start().
        std::lock_guard lock(m->mu);
        m->failing = failing;
        m->frames = frames;
      }
      setPart(media, m);
      return std::unique_ptr<MediaManager>(std::make_unique<MediaProxy>(m));
    };
    // Checks the values passed in and then builds chat and agent together, since one factory
    // supplies both. The patrol stamps and the agent state are likewise copied at this moment.
    cfg.parts.makeAgent = [this](const agentZederez& z) {
      EXPECT_EQ(z.dataDir, dir.path());
      EXPECT_NE(z.cloud, nullptr);
      AgentParts p;
      auto c = std::make_shared<FakeChat>(events);
      auto a = std::make_shared<FakeAgent>(events);
      {
        std::lock_guard lock(a->mu);
        a->stamps = stamps;
        a->state = agentState;
      }
      setPart(chat, c);
      setPart(agent, a);
      p.chat = std::make_unique<ChatProxy>(c);
      p.agent = std::make_unique<AgentProxy>(a);
      return p;
    };
    // The acknowledgement callback is dropped: tests call the stored executor themselves and get
    // its result as the return value.
    cfg.parts.newCommandRunner = [this](const core::Context&, commands::CommandExecutor e,
                                        commands::CommandAck) {
      auto r = std::make_shared<FakeRunner>(events, std::move(e));
      setPart(runner, r);
      return std::unique_ptr<commands::CommandRunner>(std::make_unique<RunnerProxy>(r));
    };
    return cfg;
  }

  template <class T>
  void setPart(std::shared_ptr<T>& slot, std::shared_ptr<T> value) {
    // The slots are filled from the attempt's thread while the test may be polling for the chat.
    std::lock_guard lock(partsMu);
    slot = std::move(value);
  }
  std::shared_ptr<FakeChat> currentChat() {
    std::lock_guard lock(partsMu);
    return chat;
  }

  // A previous attempt must have been joined with finish() first, because assigning to a
  // std::thread that is still joinable terminates the process.
  void start(RunConfig cfg) {
    finished = false;
    // Cleared so that awaitRound cannot take the previous attempt's update count for progress of
    // this one. The other slots keep their old doubles until the factories replace them.
    setPart(chat, std::shared_ptr<FakeChat>());
    thread = std::thread([this, cfg = std::move(cfg)] {
      core::Error e = run(runCtx, cfg);
      {
        std::lock_guard lock(doneMu);
        result = e;
        finished = true;
      }
      doneCv.notify_all();
      // Wakes a test that is waiting for another round when the attempt has ended and no further
      // Update will come.
      if (auto c = currentChat()) c->cv.notify_all();
    });
  }
  void start() { start(config()); }

  bool isFinished() {
    std::lock_guard lock(doneMu);
    return finished;
  }

  // Waits until the loop has passed one more round (`updates` beyond `seen`) and is pausing.
  void awaitRound(int seen) {
    // At most 2000 waits of 5 ms, about ten seconds of real time. An attempt that has ended stops
    // the wait early, which tests with a refused credential depend on.
    for (int i = 0; i < 2000 && !isFinished(); ++i) {
      if (auto c = currentChat()) {
        std::unique_lock lock(c->mu);
        // Waits in short slices, so the outer loop also checks regularly whether the attempt has
        // finished.
        if (c->cv.wait_for(lock, 5ms, [&] { return c->updates > seen; })) break;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    if (!isFinished()) {
      // An Update alone does not show that the loop is pausing. If the clock were advanced before
      // the pause has set its timer, that second would be lost and the next round would not come.
      ASSERT_TRUE(clock.awaitTimers(1));
    }
  }
  int updates() {
    auto c = currentChat();
    // No chat yet counts as zero rounds, which matches the value that awaitFirstRound starts from.
    if (!c) return 0;
    std::lock_guard lock(c->mu);
    return c->updates;
  }
  // Lets the loop run `n` one-second rounds.
  void rounds(int n) {
    for (int i = 0; i < n && !isFinished(); ++i) {
      // Read before the clock moves. Read afterwards, it could already include the new round, and
      // awaitRound would wait for one that never comes.
      const int seen = updates();
      clock.advance(1s);
      awaitRound(seen);
    }
  }
  void awaitFirstRound() { awaitRound(0); }

  // Blocks until the attempt has ended, so cancel first unless it ends by itself. The join makes
  // reading result without doneMu correct.
  core::Error finish() {
    if (thread.joinable()) thread.join();
    return result;
  }
  void cancel() { runCancel(); }

  // Returns a copy made under the double's lock. media is null until the attempt has started its
  // parts, so call this after a first round.
  std::vector<Ensured> ensured() {
    std::lock_guard lock(media->mu);
    return media->ensured;
  }
  // Returns the value as JSON text, so a string comes with its quotes, as in "\"online\"". A
  // report is sent before its answer is handled, so index 1 is the first report that shows what
  // the first accepted sync led to. The index counts from the last ws.clear().
  std::string reportField(int syncIndex, const std::string& key) {
    auto syncs = ws.requests("device/sync");
    if (syncIndex >= static_cast<int>(syncs.size())) return "<no sync>";
    auto j = nlohmann::json::parse(syncs[syncIndex].body);
    return j.contains(key) ? j[key].dump() : "<absent>";
  }

  core::FakeClock clock;
  core::Context base = core::Context::background(clock);
  std::pair<core::Context, core::Cancel> cc = core::withCancel(base);
  // Refers into the pair above, so an assignment to runCtx replaces the context that the next
  // start() uses, while runCancel still belongs to the first one.
  core::Context& runCtx = cc.first;
  core::Cancel& runCancel = cc.second;
  FakeWorkspace ws{clock};
  test::TestKeys keys;
  test::TempDir dir;
  test::ScopedEnv origin{"API_ORIGIN", "https://w.example"};
  test::ScopedEnv mock{"CAMERAS_MOCK", std::nullopt};
  link::RefusalCounter refusals;
  Events events;
  FakeView view;
  std::FILE* pairingOut = std::tmpfile();

  // Settings for the doubles of the next attempt, copied when its parts are made. Changing them
  // during an attempt has no effect on it.
  std::set<std::string> failing;
  std::map<std::string, core::WallTime> frames;
  std::map<std::string, PatrolStamp> stamps;
  std::string agentState = "ready";

  // The doubles of the latest attempt; set from the attempt's thread, read after a round or once
  // it has finished.
  std::mutex partsMu;
  std::shared_ptr<FakeMedia> media;
  std::shared_ptr<FakeChat> chat;
  std::shared_ptr<FakeAgent> agent;
  std::shared_ptr<FakeRunner> runner;
  std::atomic<int> syncCount{0};

  std::mutex logMu;
  std::vector<std::string> failures;  // guarded by logMu

  std::thread thread;
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool finished = false;  // guarded by doneMu
  core::Error result;     // guarded by doneMu
};

TEST_F(RunTest, CameraPassRules) {
  // A staged source is stored under "prepared:", the camera id and the id that sourceConfigId
  // names. The camera "staged" also has a plain entry, and the staged one must win.
  writeVault("bearer-xyz", {{"off", "rtsp://a"},
                            {"other", "rtsp://b"},
                            {"mocked", "rtsp://c"},
                            {"plain", "rtsp://d"},
                            {"prepared:staged:cmd1", "rtsp://staged"},
                            {"staged", "rtsp://not-this"},
                            {"watched", "rtsp://e"}});
  link::Sync s;
  s.configVersion = "v1";
  auto off = camera("off");
  off.data.enabled = false;
  auto staged = camera("staged", "custom");
  staged.data.sourceConfigId = "cmd1";
  auto watched = camera("watched");
  // Three of the seven cameras stream. "off" is disabled, "other" has an integration that is not
  // handled here, "mocked" wants a mock while mocks are off, and "nocred" has no entry in the
  // vault.
  s.cameras = {off,
               camera("other", "rtsp-cloud"),
               camera("mocked", "", "mock"),
               camera("nocred"),
               camera("plain"),
               staged,
               watched};
  s.agentCameras = {{"watched", {true, 2}}, {"plain", {false, 0}}};
  answerAlways(s);
  start();
  awaitFirstRound();

  auto got = ensured();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "plain");
  EXPECT_TRUE(got[0].source == "rtsp://d");
  EXPECT_EQ(got[0].observation, (link::ObservationSettings{0, 0, 0})) << "epoch 0: unchanged";
  EXPECT_EQ(got[1].id, "staged");
  EXPECT_TRUE(got[1].source == "rtsp://staged");
  EXPECT_EQ(got[2].id, "watched");
  // The camera came with all settings at zero. Being watched by the agent, it gets the values that
  // agentObservation gives for that input.
  EXPECT_EQ(got[2].observation, (link::ObservationSettings{20, 2, 640}));
  {
    std::lock_guard lock(media->mu);
    EXPECT_EQ(media->reconciled.back(), (std::set<std::string>{"plain", "staged", "watched"}));
  }
  auto states = view.all();
  // Four states and no more: two while starting, then the count of the three streaming cameras,
  // then the warning that replaces it because others could not be used.
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[0], "Starting / Connecting to your workspace");
  EXPECT_EQ(states[1], "Starting / Checking your Zederez and cameras");
  EXPECT_EQ(states[states.size() - 2], kConnected3);
  EXPECT_EQ(states.back(), kAttention);
  {
    std::lock_guard lock(view.mu);
    // Monitoring stays on although the view asks for attention, since three cameras do stream.
    EXPECT_TRUE(view.flags.back());
  }
  {
    std::lock_guard lock(runner->mu);
    ASSERT_EQ(runner->submitted.size(), 1u);
    // The runner gets the sync as received, with all seven cameras and not just the streaming
    // ones.
    EXPECT_EQ(runner->submitted[0].cameras.size(), 7u);
  }

  rounds(10);
  // "mocked" has a problem too, but "nocred" comes after it in the list and its status is the one
  // reported.
  EXPECT_EQ(reportField(1, "status"), "\"camera credentials needed\"");
  EXPECT_EQ(reportField(1, "configVersion"), "\"v1\"");
  EXPECT_EQ(reportField(1, "cameraMock"), "false");
  EXPECT_EQ(reportField(1, "agentState"), "\"ready\"");
  auto health = nlohmann::json::parse(reportField(1, "cameras"));
  ASSERT_EQ(health.size(), 6u) << "every enabled camera, supported or not";
  // The disabled camera is left out and the order is kept, so "other" moves up to the front.
  EXPECT_EQ(health[0]["cameraId"], "other");
}

TEST_F(RunTest, LastCameraProblemWins) {
  struct Case {
    std::vector<std::string> order;
    std::string status;
  };
  // Each row's status comes from the last camera that has a problem. In the third, "mocked"
  // overrides "broken", and the working "plain" after it does not clear the status.
  const std::vector<Case> cases = {
      {{"nocred", "broken"}, "\"camera connection unavailable\""},
      {{"broken", "nocred"}, "\"camera credentials needed\""},
      {{"broken", "mocked", "plain"}, "\"test camera needs RTSP configuration\""},
      {{"plain"}, "\"online\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order.front());
    // "nocred" is missing here on purpose, while "broken" has a source but is refused by FakeMedia
    // through failing.
    writeVault("bearer-xyz",
               {{"broken", "rtsp://x"}, {"plain", "rtsp://y"}, {"mocked", "rtsp://z"}});
    failing = {"broken"};
    link::Sync s;
    for (const auto& id : c.order)
      s.cameras.push_back(camera(id, "", id == "mocked" ? "mock" : "rtsp"));
    answerAlways(s);
    // Each row cancels its attempt at the end, so the next one needs a new context.
    auto [ctx, cancelOne] = core::withCancel(base);
    runCtx = ctx;
    syncCount = 0;
    start();
    awaitFirstRound();
    rounds(10);
    auto syncs = ws.requests("device/sync");
    ASSERT_GE(syncs.size(), 2u);
    auto report = nlohmann::json::parse(syncs.back().body);
    EXPECT_EQ(report["status"].dump(), c.status);
    if (c.order.size() > 1 && c.order[0] == "broken") {
      std::lock_guard lock(media->mu);
      EXPECT_TRUE(media->reconciled.back().count("broken")) << "a failed camera stays wanted";
    }
    // This attempt does not depend on the fixture's cancel, so it has to be ended here before
    // finish() can join it.
    cancelOne();
    (void)finish();
    ws.clear();
  }
  std::lock_guard lock(logMu);
  // A refused camera is logged under the stage "camera" with its code, not with the text of the
  // error.
  EXPECT_NE(std::find(failures.begin(), failures.end(), "camera: zederez_internal"),
            failures.end());
}

TEST_F(RunTest, MockStreamsEverySupportedEnabledCamera) {
  // Replaces the fixture's unset value while this test runs, and covers the upper-case spelling as
  // well.
  test::ScopedEnv on("CAMERAS_MOCK", "TRUE");
  link::Sync s;
  auto off = camera("off");
  off.data.enabled = false;
  // Mock mode needs no stored source, so "nocred" streams too. It does not lift the other rules:
  // "other" still has a foreign integration and "off" is still disabled.
  s.cameras = {camera("nocred"), camera("mocked", "", "mock"), camera("other", "vendor"), off};
  answerAlways(s);
  start();
  awaitFirstRound();
  auto got = ensured();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "nocred");
  EXPECT_EQ(got[0].source, "mock");
  EXPECT_EQ(got[1].id, "mocked");
  EXPECT_EQ(got[1].source, "mock");
  EXPECT_EQ(view.lastState(), "Connected / 2 cameras enabled \xC2\xB7 Open workspace for details");
  rounds(10);
  EXPECT_EQ(reportField(1, "cameraMock"), "true");
  EXPECT_EQ(reportField(1, "status"), "\"online\"");
}

TEST(AgentObservation, Defaults) {
  struct Case {
    link::ObservationSettings in, want;
  };
  // A first value of 0 replaces all three, whatever the others say. Otherwise just the second
  // value is raised to at least 2, as from 0.5 to 2, and a third value of 0 stays as it is.
  const std::vector<Case> cases = {
      {{0, 0, 0}, {20, 2, 640}},
      {{0, 5, 1280}, {20, 2, 640}},  // unset duration replaces
                                     // everything
      {{10, 5, 320}, {10, 5, 320}},
      {{10, 0.5, 320}, {10, 2, 320}},
      {{30, 2, 0}, {30, 2, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(agentObservation(c.in), c.want) << c.in.fps;
}

TEST_F(RunTest, FailedSyncKeepsStreamsAndTheAcceptedSync) {
  writeVault("bearer-xyz", {{"plain", "rtsp://d"}});
  link::Sync s;
  s.configVersion = "v1";
  s.cameras = {camera("plain")};
  const std::string ok = syncBody(s);
  // The second sync fails by its HTTP status and the third by its protocol version although it is
  // a 200; both must be handled alike.
  answerSyncs([ok](int n) {
    if (n == 1) return FakeWorkspace::reply(500, "oops");
    if (n == 2) return FakeWorkspace::reply(200, R"({"protocolVersion":2})");
    return FakeWorkspace::reply(200, ok);
  });
  start();
  awaitFirstRound();
  size_t reconciles;
  {
    std::lock_guard lock(media->mu);
    // Taken after the accepted sync, so that an equal count later shows that the failed one did
    // not touch the streams.
    reconciles = media->reconciled.size();
  }
  rounds(10);  // the 500
  EXPECT_EQ(view.lastState(), kInterrupted);
  {
    std::lock_guard lock(media->mu);
    EXPECT_EQ(media->reconciled.size(), reconciles) << "streams are left running";
    EXPECT_EQ(media->streams.count("plain"), 1u);
  }
  {
    std::lock_guard lock(runner->mu);
    EXPECT_EQ(runner->submitted.size(), 1u);
  }
  // Stops between two syncs, where just the rounds go on. The seven rounds that follow complete
  // the ten up to the next sync.
  rounds(3);
  {
    std::lock_guard lock(chat->mu);
    EXPECT_EQ(chat->last.configVersion, "v1") << "the accepted Sync is still handed out";
  }
  rounds(7);  // protocol version 2: also a failed sync
  EXPECT_EQ(view.lastState(), kInterrupted);
  rounds(10);
  auto syncs = ws.requests("device/sync");
  // Syncs at 0, 10, 20 and 30 seconds: the two failures in the middle neither delay nor hurry the
  // next one.
  ASSERT_EQ(syncs.size(), 4u);
  EXPECT_EQ(syncs[2].at - syncs[1].at, 10s) << "no back-off";
  EXPECT_EQ(syncs[3].at - syncs[2].at, 10s);
  // The report after a failed sync still names the configuration that was accepted last.
  EXPECT_EQ(reportField(2, "configVersion"), "\"v1\"");
  EXPECT_EQ(view.lastState(), "Connected / 1 cameras enabled \xC2\xB7 Open workspace for details");
  std::lock_guard lock(logMu);
  EXPECT_EQ(std::count(failures.begin(), failures.end(), "sync: zederez_internal"), 2);
}

TEST_F(RunTest, RefusedCredentialEndsTheAttemptUntilTheRuleForgetsIt) {
  writeVault("bearer-xyz", {{"prepared:plain:c1", "rtsp://u:p@cam/1"}});
  answerSyncs([](int) { return FakeWorkspace::reply(401, ""); });
  // The refusals fall at 0, 30 and 60 seconds. The clock moves between attempts just through these
  // calls, and the counter is shared through the fixture, which is what lets the series span
  // several attempts.
  for (int t : {0, 30, 60}) {
    SCOPED_TRACE(t);
    start();
    // Up to here each refusal ends its attempt with the same error, and the stored credential is
    // still used by the next attempt.
    EXPECT_TRUE(finish().sameAs(diagnostics::kZederezRemoved));
    clock.advance(t == 60 ? 35s : 30s);
  }
  const auto ev = events.list();
  auto pos = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  EXPECT_LT(pos("reconcile:0"), pos("runner closed")) << "streams stop, then the runner";
  EXPECT_LT(pos("runner closed"), pos("patrol ended"));

  start();  // 95 seconds after the first refusal
  core::Error e = finish();
  EXPECT_TRUE(e.sameAs(diagnostics::kPairingAgain)) << e.text();
  EXPECT_EQ(diagnostics::diagnosticCode(e), "pairing_again");
  {
    std::lock_guard lock(agent->mu);
    ASSERT_FALSE(agent->cleaned.empty());
    // The agent is told to clean up with an empty Sync, one that names no cameras.
    EXPECT_EQ(agent->cleaned.back(), link::Sync{});
  }
  // Opened again from disk, so the checks see what was saved: the credential and also the staged
  // camera source are gone.
  auto vault = link::Vault::Open(dir.path(), keys.sealer);
  ASSERT_TRUE(vault.ok());
  EXPECT_TRUE((*vault)->credential().empty());
  EXPECT_TRUE((*vault)->withData([](link::Config& c) { return c.cameras.empty(); }));
}

TEST_F(RunTest, SuccessfulSyncRestartsTheRefusalCount) {
  answerSyncs([](int) { return FakeWorkspace::reply(401, ""); });
  start();
  EXPECT_TRUE(finish().sameAs(diagnostics::kZederezRemoved));
  clock.advance(30s);
  start();
  EXPECT_TRUE(finish().sameAs(diagnostics::kZederezRemoved));
  clock.advance(30s);  // 60 s: a successful sync, then a refusal 10 s later
  const std::string ok = syncBody(link::Sync{});
  // Each refused attempt made one sync, so index 2 is the first sync of the third attempt, at 60
  // seconds.
  answerSyncs([ok](int n) {
    return n == 2 ? FakeWorkspace::reply(200, ok) : FakeWorkspace::reply(401, "");
  });
  start();
  awaitFirstRound();
  // The sync due within these rounds is refused and ends the attempt; rounds() notices this and
  // does not wait for a further round.
  rounds(10);
  EXPECT_TRUE(finish().sameAs(diagnostics::kZederezRemoved));
  clock.advance(20s);  // 100 s after the first refusal, but only the second of the new series
  start();
  EXPECT_TRUE(finish().sameAs(diagnostics::kZederezRemoved));
  auto vault = link::Vault::Open(dir.path(), keys.sealer);
  ASSERT_TRUE(vault.ok());
  EXPECT_FALSE((*vault)->credential().empty());
}

TEST_F(RunTest, ConfigurationShortCutKeepsCamerasUntilTheWorkspaceSaysTheyChanged) {
  writeVault("bearer-xyz", {{"plain", "rtsp://d"}});
  link::Sync first;
  first.configVersion = "v1";
  first.cameras = {camera("plain")};
  link::Sync same;
  // Lists no cameras but has the same version and no change flag, so the cameras from the first
  // answer must stay.
  same.configVersion = "v1";
  link::Sync changed = same;
  // The list is as empty as before, but the flag makes it count, so the camera is dropped.
  changed.configurationChanged = true;
  const std::vector<std::string> bodies = {syncBody(first), syncBody(same), syncBody(changed)};
  answerSyncs([bodies](int n) { return FakeWorkspace::reply(200, bodies[std::min(n, 2)]); });
  start();
  awaitFirstRound();
  rounds(10);
  // One Ensure call per accepted sync with the camera in force. The third sync adds none, so the
  // count stays at 2.
  EXPECT_EQ(ensured().size(), 2u) << "the short-cut kept the camera";
  rounds(10);
  EXPECT_EQ(ensured().size(), 2u);
  {
    std::lock_guard lock(media->mu);
    // Reconcile is still called with an empty set, because that call is what stops the stream.
    EXPECT_TRUE(media->reconciled.back().empty());
  }
  EXPECT_EQ(view.lastState(), "Connected / 0 cameras enabled \xC2\xB7 Open workspace for details");
  std::lock_guard lock(view.mu);
  EXPECT_FALSE(view.flags.back()) << "nothing is monitored";
}

TEST_F(RunTest, EditorSourceChangeRestartsTheStream) {
  writeVault("bearer-xyz",
             {{"prepared:cam:cmd1", "rtsp://one"}, {"prepared:cam:cmd2", "rtsp://two"}});
  auto cam = camera("cam");
  cam.data.sourceConfigId = "cmd1";
  link::Sync a;
  a.configVersion = "v1";
  a.cameras = {cam};
  a.editorCameras = {cam};
  link::Sync b = a;
  b.configVersion = "v2";
  b.cameras[0].data.sourceConfigId = "cmd2";
  b.editorCameras[0].data.sourceConfigId = "cmd2";
  // The first answer is repeated once, so the test sees a sync without a change before the one
  // that switches from "cmd1" to "cmd2".
  const std::vector<std::string> bodies = {syncBody(a), syncBody(a), syncBody(b)};
  answerSyncs([bodies](int n) { return FakeWorkspace::reply(200, bodies[std::min(n, 2)]); });
  start();
  awaitFirstRound();
  rounds(10);
  {
    std::lock_guard lock(media->mu);
    EXPECT_TRUE(media->forgotten.empty()) << "same source: left alone";
  }
  rounds(10);
  std::lock_guard lock(media->mu);
  // The old stream is dropped once, and the Ensure call of the same sync then starts it from the
  // new source.
  EXPECT_EQ(media->forgotten, std::vector<std::string>{"cam"});
  ASSERT_EQ(media->ensured.size(), 3u);
  EXPECT_TRUE(media->ensured.back().source == "rtsp://two");
}

TEST_F(RunTest, EditorRecordNamingNoStagedSourceLeavesTheStreamAlone) {
  writeVault("bearer-xyz", {{"prepared:a:cmd1", "rtsp://one"}, {"prepared:b:cmd1", "rtsp://two"}});
  link::Sync s;
  for (const char* id : {"a", "b"}) {
    auto cam = camera(id);
    cam.data.sourceConfigId = "cmd1";
    s.cameras.push_back(cam);
    s.editorCameras.push_back(cam);
  }
  // The editor's copies now differ from the camera records, which still name "cmd1". Neither gives
  // a usable source to compare with, so they must not count as a change.
  s.editorCameras[0].data.sourceConfigId = "";                // names no staged source
  s.editorCameras[1].data.sourceConfigId = "cmd-not-staged";  // nothing staged under it
  answerAlways(s);
  start();
  awaitFirstRound();
  rounds(50);  // five more syncs
  std::lock_guard lock(media->mu);
  EXPECT_TRUE(media->forgotten.empty()) << "a running stream was restarted";
  // Six syncs with two cameras each make at least 12 Ensure calls, in list order, so the last two
  // belong to "a" and "b".
  ASSERT_GE(media->ensured.size(), 12u);
  EXPECT_TRUE(media->ensured[media->ensured.size() - 2].source == "rtsp://one");
  EXPECT_TRUE(media->ensured.back().source == "rtsp://two");
}

TEST_F(RunTest, MockEditorCameraKeepsItsStreamAcrossSyncs) {
  test::ScopedEnv on("CAMERAS_MOCK", "true");
  // The stream runs from "mock" while the vault holds an RTSP source for the same camera.
  // Comparing those two would find a change at every sync.
  writeVault("bearer-xyz", {{"prepared:cam:cmd1", "rtsp://one"}});
  auto cam = camera("cam");
  cam.data.sourceConfigId = "cmd1";
  link::Sync s;
  s.cameras = {cam};
  s.editorCameras = {cam};
  answerAlways(s);
  start();
  awaitFirstRound();
  rounds(20);
  std::lock_guard lock(media->mu);
  EXPECT_TRUE(media->forgotten.empty()) << "a mock stream is not restarted by every sync";
  // Syncs at 0, 10 and 20 seconds give three Ensure calls, enough to show a restart if there were
  // one.
  ASSERT_GE(media->ensured.size(), 3u);
  EXPECT_EQ(media->ensured.back().source, "mock");
}

TEST_F(RunTest, StaleFrameNeedsAttention) {
  writeVault("bearer-xyz", {{"fresh", "rtsp://a"}, {"stale", "rtsp://b"}});
  // The ages lie on either side of the limit for a usable frame. The clock does not move before
  // the view is checked, so they are still 29 and 31 seconds at that moment.
  frames = {{"fresh", clock.now() - 29s}, {"stale", clock.now() - 31s}};
  // The first value is the camera revision the patrol looked at. Both cameras are at revision 1,
  // so just the stamp of "fresh" belongs to the current one.
  stamps = {{"fresh", {1, 3, 123}}, {"stale", {0, 3, 456}}};
  link::Sync s;
  s.cameras = {camera("fresh")};
  answerAlways(s);
  start();
  awaitFirstRound();
  EXPECT_EQ(view.lastState(), "Connected / 1 cameras enabled \xC2\xB7 Open workspace for details");
  cancel();
  (void)finish();

  s.cameras = {camera("fresh"), camera("stale")};
  // Forgets the first attempt's requests, so that index 1 below is the second report of the new
  // attempt.
  ws.clear();
  answerAlways(s);
  auto [ctx, c2] = core::withCancel(base);
  runCtx = ctx;
  start();
  awaitFirstRound();
  EXPECT_EQ(view.lastState(), kAttention);
  rounds(10);
  auto health = nlohmann::json::parse(reportField(1, "cameras"));
  ASSERT_EQ(health.size(), 2u);
  EXPECT_EQ(health[0]["agentPatrolAt"], 123) << "patrol of the current revision";
  EXPECT_EQ(health[0]["agentEpoch"], 3);
  EXPECT_FALSE(health[1].contains("agentPatrolAt")) << "patrol of an older revision";
  // An old frame changes what the view shows, but the report carries no error text for the camera.
  EXPECT_EQ(health[1]["error"], "");
  c2();
}

TEST_F(RunTest, ShutdownOrder) {
  // An attempt that ends by itself (a refused credential) takes everything down in order.
  answerSyncs([](int) { return FakeWorkspace::reply(401, ""); });
  start();
  EXPECT_TRUE(finish().sameAs(diagnostics::kZederezRemoved));
  auto ev = events.list();
  // Gives an index into the whole list, searching from a chosen position, or the size of the list
  // if the event is not found there.
  auto at = [&](const std::string& e, size_t from = 0) {
    return std::find(ev.begin() + from, ev.end(), e) - ev.begin();
  };
  const size_t runnerClosed = at("runner closed");
  ASSERT_LT(runnerClosed, ev.size());
  EXPECT_LT(at("reconcile:0"), runnerClosed) << "the refusal stops the streams first";
  const size_t patrolEnded = at("patrol ended", runnerClosed);
  // Streams are stopped twice, once on the refusal and once during the shutdown. Starting from the
  // end of the patrol finds the second time.
  const size_t streamsStopped = at("reconcile:0", patrolEnded);
  const size_t relayStopped = at("media stopped", streamsStopped);
  const size_t chatClosed = at("chat closed", relayStopped);
  // Each search begins where the one before ended, so an event missing after the runner's close
  // carries the size of the list through to this last check.
  EXPECT_LT(chatClosed, ev.size()) << ::testing::PrintToString(ev);
  EXPECT_NE(std::find(ev.begin(), ev.end(), "patrol started with watcher"), ev.end());
  {
    std::lock_guard lock(view.mu);
    EXPECT_FALSE(view.flags.back());
  }

  // Cancelled by the caller: the same parts are released and the attempt ends without error.
  events.clear();
  auto [ctx, c2] = core::withCancel(base);
  runCtx = ctx;
  answerAlways(link::Sync{});
  start();
  awaitFirstRound();
  c2();
  EXPECT_TRUE(finish().ok());
  ev = events.list();
  // Just the presence is checked here. After a cancel by the caller the patrol sees the same
  // cancellation at once and may end before the runner is closed.
  for (const char* e : {"runner closed", "patrol ended", "media stopped", "chat closed"}) {
    EXPECT_NE(std::find(ev.begin(), ev.end(), e), ev.end()) << e;
  }
}

TEST_F(RunTest, MissingConfigurationFileEndsTheAttempt) {
  RunConfig cfg = config();
  cfg.envFile = dir.file("missing.env");
  // Removes the vault that SetUp wrote. If it is still absent at the end, the attempt did not get
  // far enough to create one.
  ASSERT_TRUE(core::removeFile(dir.file("credentials.bin")).ok());
  start(cfg);
  core::Error e = finish();
  EXPECT_EQ(e.text().rfind("read configuration: ", 0), 0u);
  EXPECT_EQ(diagnostics::diagnosticCode(e), "local_storage");
  EXPECT_FALSE(core::exists(dir.file("credentials.bin"))) << "nothing after the configuration ran";
  EXPECT_EQ(view.all(), std::vector<std::string>{"Starting / Connecting to your workspace"});
  std::lock_guard lock(view.mu);
  // Monitoring is reported once, as off, so the view does not keep a value from an earlier
  // attempt.
  EXPECT_EQ(view.flags, std::vector<bool>{false});
}

TEST_F(RunTest, OriginMustBeHttpsOrLocal) {
  // Overrides the fixture's origin until the test ends. The attempt must refuse it before any
  // request goes out.
  test::ScopedEnv bad("API_ORIGIN", "http://w.example");
  start();
  EXPECT_TRUE(finish().sameAs(kOriginRefused));
  EXPECT_TRUE(ws.requests().empty());

  struct Case {
    const char* origin;
    bool ok;
  };
  // The host has to match as a whole: a longer name that begins with "localhost", or a path that
  // contains it, does not make plain http acceptable. The scheme is compared without regard to
  // letter case, and a port or path may follow the host.
  for (const auto& c : std::vector<Case>{{"https://w.example", true},
                                         {"HTTPS://w.example:8443/base", true},
                                         {"http://localhost:8789", true},
                                         {"http://127.0.0.1", true},
                                         {"http://127.0.0.1:9/", true},
                                         {"http://localhost.evil.example", false},
                                         {"http://127.0.0.2", false},
                                         {"http://user@w.example", false},
                                         {"http://w.example/localhost", false},
                                         {"ftp://localhost", false},
                                         {"https://", false},
                                         {"localhost:8789", false}}) {
    EXPECT_EQ(acceptableOrigin(c.origin), c.ok) << c.origin;
  }
}

TEST_F(RunTest, PairsWhenUnpairedThenLearnsTheClockAndSyncs) {
  // A stored camera source without a credential: the device must pair first, and the login inside
  // the source must stay out of the log.
  writeVault("", {{"cam", "rtsp://u:p@cam/1"}});
  std::vector<std::string> cleared;
  ws.setHandler([&](const test::SeenRequest& r) -> core::Result<core::HttpResponse> {
    if (r.path == "device/pair") {
      return FakeWorkspace::reply(
          200, R"({"code":"QX","secret":"poll-secret","verificationUrl":"https://w/p/QX"})");
    }
    if (r.path == "device/pair/status") {
      return FakeWorkspace::reply(200, R"({"pending":false,"id":"z9","credential":"new-bearer"})");
    }
    if (r.path == "device/sync") return FakeWorkspace::reply(200, syncBody(link::Sync{}));
    return FakeWorkspace::reply(200, "{}");
  });
  RunConfig cfg = config();
  std::vector<std::string> hooked;
  cfg.pairingHook = [&](const std::string& url) { hooked.push_back(url); };
  cfg.parts.clearWatcherBuffer = [&](const std::string& d) {
    cleared.push_back(d);
    return core::Error();
  };
  std::vector<std::string> logLines;
  std::mutex logLinesMu;
  // The sink uses locals of this test, so it is removed below, after the attempt has been joined.
  core::setLogSink([&](std::string_view line) {
    std::lock_guard lock(logLinesMu);
    logLines.emplace_back(line);
  });
  start(cfg);
  // There is no chat yet while pairing, so the test waits for the timer directly and calls
  // awaitFirstRound after the poll has been answered.
  ASSERT_TRUE(clock.awaitTimers(1));  // the 2-second poll wait
  clock.advance(2s);
  awaitFirstRound();
  cancel();
  (void)finish();
  core::setLogSink(nullptr);

  // The watcher buffer is cleared once, for this data directory, when the device is paired.
  EXPECT_EQ(cleared, std::vector<std::string>{dir.path()});
  EXPECT_EQ(hooked, std::vector<std::string>{"https://w/p/QX"});
  auto all = ws.requests();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0].path, "device/pair");
  EXPECT_EQ(all[1].path, "device/pair/status");
  EXPECT_EQ(all[2].path, "device/time");
  EXPECT_EQ(all[2].body, "{}");
  EXPECT_EQ(all[3].path, "device/sync");
  // The pairing request has no credential to send yet; the sync uses the one that the status
  // answer brought.
  EXPECT_TRUE(all[0].header("Authorization").empty());
  EXPECT_TRUE(all[3].header("Authorization") == "Bearer new-bearer");
  auto states = view.all();
  EXPECT_NE(std::find(states.begin(), states.end(), "Starting / Checking your Zederez and cameras"),
            states.end());
  std::lock_guard lock(logLinesMu);
  bool pairedLine = false;
  for (const auto& l : logLines) {
    // One line has to announce the pairing, while none may contain the credential, the polling
    // secret or the camera login.
    pairedLine |= l.find("Zederez paired. Camera mocks=false") != std::string::npos;
    EXPECT_EQ(l.find("new-bearer"), std::string::npos);
    EXPECT_EQ(l.find("poll-secret"), std::string::npos);
    EXPECT_EQ(l.find("u:p@"), std::string::npos);
  }
  EXPECT_TRUE(pairedLine);
}

TEST_F(RunTest, CommandExecutorStartsChatAndRecordsFailures) {
  answerAlways(link::Sync{});
  RunConfig cfg = config();
  std::string seenDir;
  // Answers "test" and fails every other type. "chat-connect" still succeeds below, which shows
  // that the attempt handles it itself and does not pass it on.
  cfg.parts.execute = [&](const core::Context&, const Record<link::Command>& cmd,
                          const commands::CommandEnvironment& env) -> core::Result<std::string> {
    seenDir = env.dataDir;
    EXPECT_NE(env.vault, nullptr);
    EXPECT_NE(env.media, nullptr);
    if (cmd.data.type == "test") return std::string(R"({"receiving":false})");
    return core::wrap(diagnostics::kCameraAddress, "view: %w");
  };
  start(cfg);
  awaitFirstRound();
  auto ctx = core::Context::background(clock);
  Record<link::Command> chatCmd{.id = "1", .data = {.type = "chat-connect"}};
  // Called on the test's thread while the attempt is pausing, with a context that does not depend
  // on the attempt.
  auto r = runner->execute(ctx, chatCmd, link::Sync{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"ok":true})");
  Record<link::Command> testCmd{.id = "2", .data = {.type = "test"}};
  EXPECT_EQ(*runner->execute(ctx, testCmd, link::Sync{}), R"({"receiving":false})");
  EXPECT_EQ(seenDir, dir.path());
  Record<link::Command> viewCmd{.id = "3", .data = {.type = "view"}};
  EXPECT_FALSE(runner->execute(ctx, viewCmd, link::Sync{}).ok());
  rounds(10);  // the next accepted sync flushes the recorded failure
  auto diags = ws.requests("device/diagnostics");
  // One entry for the one failed command. It holds the code beneath the "view:" wrapping but not
  // the error text.
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(
      diags[0].body,
      std::string(R"({"code":"camera_address","stage":"command","version":"3.3.16","platform":")") +
          diagnostics::buildPlatform() + "\"}");
  auto ev = events.list();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "chat started"), ev.end());
}

class FakeLocalModels final : public LocalModels {
 public:
  link::agentHardwareReport hardwareReport(const std::string& state) override {
    std::lock_guard lock(mu);
    // Keeps the agent state it was given, so the test can see that the report passes on the
    // current one.
    asked.push_back(state);
    return {.gpuAvailable = true, .gpuName = "GPU 9", .active = "gpu"};
  }
  // Has a value in every state, so a report without progress shows that the attempt left it out
  // and not that there was none.
  std::optional<double> downloadProgress() override { return 0.25; }
  std::mutex mu;
  std::vector<std::string> asked;  // guarded by mu
};

TEST_F(RunTest, ReportCarriesTheHardwareReportAndProgressWhileInstalling) {
  for (const std::string state : {"installing", "ready"}) {
    SCOPED_TRACE(state);
    agentState = state;
    // Declared before the attempt starts and used through a plain pointer, so the attempt must be
    // joined before this goes out of scope.
    FakeLocalModels models;
    RunConfig cfg = config();
    cfg.parts.localModels = &models;
    ws.clear();
    answerAlways(link::Sync{});
    auto [ctx, stop] = core::withCancel(base);
    runCtx = ctx;
    start(cfg);
    awaitFirstRound();
    EXPECT_EQ(reportField(0, "agentState"), "\"" + state + "\"");
    // nlohmann::json writes object keys in alphabetical order, which makes this comparison of text
    // stable.
    EXPECT_EQ(reportField(0, "agentHardware"),
              R"({"active":"gpu","gpuAvailable":true,"gpuName":"GPU 9"})");
    EXPECT_EQ(reportField(0, "agentProgress"), state == "installing" ? "0.25" : "<absent>");
    stop();
    (void)finish();
    std::lock_guard lock(models.mu);
    EXPECT_EQ(models.asked.front(), state);
  }
}

TEST_F(RunTest, HousekeepingRunsAtStartAndEveryMinute) {
  std::atomic<int> prunes{0};
  RunConfig cfg = config();
  cfg.parts.pruneSnapshots = [&](const std::string& d) {
    EXPECT_EQ(d, dir.path());
    ++prunes;
  };
  // Fails on each call, so the later counts also show that the other housekeeping steps do not
  // depend on this one.
  cfg.parts.expireWatcherBuffer = [&](const std::string&) {
    return core::Error::New("watch store unreadable");
  };
  answerAlways(link::Sync{});
  start(cfg);
  awaitFirstRound();
  EXPECT_EQ(prunes, 1);
  EXPECT_EQ(agent->journalExpiries, 1);
  // At 59 seconds the minute is not over yet; the single round after it makes the difference.
  rounds(59);
  EXPECT_EQ(prunes, 1);
  rounds(1);
  EXPECT_EQ(prunes, 2);
  EXPECT_EQ(agent->journalExpiries, 2);
  rounds(60);
  EXPECT_EQ(prunes, 3);
  // 120 rounds have passed: one sync at the start and one after every ten seconds make 1 + 12 =
  // 13.
  EXPECT_EQ(ws.requests("device/sync").size(), 13u);
  std::lock_guard lock(logMu);
  EXPECT_EQ(failures.front(), "watcher_expiry: zederez_internal") << "logged, attempt goes on";
}

}  // namespace
}  // namespace zederez::runtime
