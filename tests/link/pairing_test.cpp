/*
 * Runs pairing from the first request to the stored credential, then checks how refused
 * credentials are counted and which retry message an error leads to. Pairing runs on its own
 * thread and waits on a fake clock; the test waits for its timer, advances the clock, and joins
 * the thread before it reads the result. Where storage matters, the vault's directory is opened
 * again, so the saved file is checked and not just the object in memory. The refusal tests pass
 * times in directly and need no clock.
 */
#include "link/pairing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "diagnostics/diagnostics.h"
#include "link/cloud.h"
#include "link/link_fixtures.h"
#include "link/vault.h"

namespace zederez::link {
namespace {

using namespace std::chrono_literals;
using test::FakeWorkspace;

// The stream was last written to, and C requires a flush or a reposition before reading from it.
// Rewinding also brings back the text from the start, so a second call would return all of it
// again.
std::string readStream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vault starts without a credential but with one camera, and the identity key is already
    // in the file, so opening it does not have to generate one.
    test::writeVaultFile(dir.path(), keys.sealer, "", "", {{"cam", "rtsp://old"}});
    auto v = Vault::Open(dir.path(), keys.sealer);
    ASSERT_TRUE(v.ok());
    vault = *v;
    out = std::tmpfile();
  }
  void TearDown() override { std::fclose(out); }

  // Runs pairing in a thread; `step` moves the fake clock once the poll waits.
  void startPairing(PairingOptions opt = {}) {
    opt.out = out;
    // A name set by the test is kept; otherwise a fixed one lets the request body be compared
    // exactly.
    if (!opt.name) opt.name = "host-1";
    // The options are copied into the thread because the parameter is gone when this function
    // returns. Callbacks inside them may still refer to the test's locals, which must last until
    // finish(). The previous run must have been joined, since assigning to a joinable std::thread
    // ends the program.
    thread = std::thread([this, opt] { result = pair(ctx, *vault, cloud, dir.path(), opt); });
  }
  void finish() {
    // The result is written by the worker without a lock, so it may be read only after this join.
    // A test must also come through here before it ends, because destroying a joinable std::thread
    // terminates the program.
    if (thread.joinable()) thread.join();
  }

  // Declared first because base, ws and cloud are built from it; members are destroyed in reverse
  // order, so the clock goes after them. In the same way ctx refers into cc and has to follow it.
  core::FakeClock clock;
  core::Context base = core::Context::background(clock);
  std::pair<core::Context, core::Cancel> cc = core::withCancel(base);
  core::Context& ctx = cc.first;
  FakeWorkspace ws{clock};
  test::TestKeys keys;
  test::TempDir dir;
  std::shared_ptr<Vault> vault;
  Cloud cloud{CloudOptions{.clock = &clock, .transport = ws.transport()}};
  std::FILE* out = nullptr;
  std::thread thread;
  // Starts as an error, so a run that never finished cannot pass a check for success.
  core::Error result = core::Error::New("not finished");
};

TEST_F(PairingTest, FreshDirectoryPairsAndStoresTheCredential) {
  int polls = 0;
  std::string pairBody;
  ws.setHandler([&](const test::SeenRequest& r) -> core::Result<core::HttpResponse> {
    if (r.path == "device/pair") {
      pairBody = r.body;
      return FakeWorkspace::reply(
          200, R"({"code":"QX-42","secret":"poll-secret","verificationUrl":"https://w/p/QX-42"})");
    }
    // Two polls stay pending and the third confirms, so the three 2 s steps below bring pairing to
    // its end.
    if (++polls < 3) return FakeWorkspace::reply(200, R"({"pending":true})");
    return FakeWorkspace::reply(200, R"({"pending":false,"id":"zed-7","credential":"bearer-xyz"})");
  });
  std::vector<std::string> hooked;
  startPairing({.hook = [&](const std::string& url) { hooked.push_back(url); }});

  // When the first poll wait is set, the file, the printed text and the hook are already done, so
  // they can be checked here without racing the worker.
  ASSERT_TRUE(clock.awaitTimers(1));
  const std::string file = dir.file("pairing.json");
  auto pending = core::readFile(file);
  ASSERT_TRUE(pending.ok());
  // The file holds the code and the address to show to a user; the secret used for polling is not
  // in it.
  EXPECT_EQ(*pending, "{\"code\":\"QX-42\",\"url\":\"https://w/p/QX-42\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readStream(out), "\nPair this Zederez: https://w/p/QX-42\nPairing code: QX-42\n");
  EXPECT_EQ(hooked, std::vector<std::string>{"https://w/p/QX-42"});
  // The key is generated anew for each test run, so only the fixed beginning of the body can be
  // compared.
  EXPECT_EQ(pairBody.rfind(R"({"name":"host-1","publicKey":"-----BEGIN PUBLIC KEY-----)", 0), 0u);

  for (int i = 0; i < 3; ++i) {
    // Without this wait the clock could move before the next poll timer is set, and that timer
    // would then be left without its 2 s.
    ASSERT_TRUE(clock.awaitTimers(1));
    clock.advance(2s);
  }
  finish();
  EXPECT_TRUE(result.ok()) << result.text();
  auto polled = ws.requests("device/pair/status");
  ASSERT_EQ(polled.size(), 3u);
  EXPECT_EQ(polled[1].at - polled[0].at, 2s);
  EXPECT_FALSE(core::exists(file));
  EXPECT_EQ(vault->id(), "zed-7");

  vault.reset();
  auto reopened = Vault::Open(dir.path(), keys.sealer);
  ASSERT_TRUE(reopened.ok());
  EXPECT_TRUE((*reopened)->credential() == "bearer-xyz") << "the credential was saved";
}

TEST_F(PairingTest, BusyPollIsRetriedAndNotFoundEndsPairing) {
  int polls = 0;
  ws.setHandler([&](const test::SeenRequest& r) -> core::Result<core::HttpResponse> {
    if (r.path == "device/pair") {
      return FakeWorkspace::reply(200, R"({"code":"C","secret":"S","verificationUrl":"U"})");
    }
    // The 503 is waited out within the same poll, so the gap to the next request is the 5 s from
    // the header alone, not that plus the usual 2 s.
    if (++polls == 1) return FakeWorkspace::reply(503, "", {{"Retry-After", "5"}});
    return FakeWorkspace::reply(404, "");
  });
  startPairing();
  ASSERT_TRUE(clock.awaitTimers(1));
  clock.advance(2s);  // first poll: 503
  ASSERT_TRUE(clock.awaitTimers(1));
  clock.advance(5s);  // repeated after its Retry-After: 404
  finish();
  EXPECT_EQ(result.text(), "cloud status 404");
  auto polled = ws.requests("device/pair/status");
  ASSERT_EQ(polled.size(), 2u);
  EXPECT_EQ(polled[1].at - polled[0].at, 5s);
  EXPECT_TRUE(vault->credential().empty());
}

TEST_F(PairingTest, CancelledWhileWaitingEndsWithoutErrorAndKeepsTheFile) {
  ws.setHandler([&](const test::SeenRequest&) -> core::Result<core::HttpResponse> {
    return FakeWorkspace::reply(200, R"({"code":"C","secret":"S","verificationUrl":"U"})");
  });
  startPairing();
  ASSERT_TRUE(clock.awaitTimers(1));
  // The clock never moves, so pairing is still in its wait before the first poll. Ending there
  // counts as a normal stop: the result is ok, and the file with the code stays.
  cc.second();
  finish();
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(core::exists(dir.file("pairing.json")));
  EXPECT_TRUE(vault->credential().empty());
}

TEST_F(PairingTest, WatcherBufferFailureAndPairErrorsEndPairing) {
  bool cleared = false;
  // This callback runs before anything is sent, and its error ends pairing unchanged; the empty
  // request list below proves the order.
  startPairing({.clearWatcherBuffer = [&] {
    cleared = true;
    return core::Error::New("watch store unreadable");
  }});
  finish();
  EXPECT_TRUE(cleared);
  EXPECT_EQ(result.text(), "watch store unreadable");
  EXPECT_TRUE(ws.requests().empty());

  ws.setHandler([](const test::SeenRequest&) -> core::Result<core::HttpResponse> {
    return FakeWorkspace::reply(500, "");
  });
  startPairing();
  finish();
  EXPECT_EQ(result.text(), "cloud status 500");
  // The file is written only after the workspace has given a code, so a failed first request
  // leaves none behind.
  EXPECT_FALSE(core::exists(dir.file("pairing.json")));
}

// The credential is later sent in a request header, where a line break would begin another header,
// so whatever is not a plain token is refused. The accepted row shows the allowed shape, with
// equals signs only at the end; "===" fails because nothing stands before them. The id is checked
// too, and neither value is stored if one is bad.
TEST_F(PairingTest, ConfirmationIsStoredOnlyWithPlainTokens) {
  struct Case {
    std::string reply;
    bool stored;
  };
  const std::vector<Case> cases = {
      {R"({"pending":false})", false},
      {R"({"pending":false,"id":"z1"})", false},
      {R"({"pending":false,"id":"z1","credential":"abc\r\nX-Injected: 1"})", false},
      {R"({"pending":false,"id":"z1","credential":"abc\nX-Injected: 1"})", false},
      {R"({"pending":false,"id":"z1","credential":"abc\u0000def"})", false},
      {R"({"pending":false,"id":"z1","credential":"two words"})", false},
      {R"({"pending":false,"id":"z1","credential":"quo\"te"})", false},
      {R"({"pending":false,"id":"z1","credential":"caf\u00e9"})", false},
      {R"({"pending":false,"id":"z1","credential":"==="})", false},
      {R"({"pending":false,"id":"z1\r\nX-Injected: 1","credential":"abc"})", false},
      {R"({"pending":false,"id":"","credential":"abc"})", false},
      {R"({"pending":false,"id":"zed-7","credential":"aZ09-._~+/=="})", true},
  };
  // The vault is shared by all rows, and the refused ones expect it to be empty, so the row that
  // stores a credential has to stay last.
  for (const auto& c : cases) {
    ws.setHandler([&](const test::SeenRequest& r) -> core::Result<core::HttpResponse> {
      if (r.path == "device/pair") {
        return FakeWorkspace::reply(200, R"({"code":"C","secret":"S","verificationUrl":"U"})");
      }
      return FakeWorkspace::reply(200, c.reply);
    });
    startPairing();
    ASSERT_TRUE(clock.awaitTimers(1));
    clock.advance(2s);
    finish();
    // Opened again in each round, so a refused credential that had reached the file would be
    // noticed even if the object in memory stayed empty.
    auto reopened = Vault::Open(dir.path(), keys.sealer);
    ASSERT_TRUE(reopened.ok());
    if (c.stored) {
      EXPECT_TRUE(result.ok()) << c.reply;
      EXPECT_EQ((*reopened)->id(), "zed-7");
      EXPECT_TRUE((*reopened)->credential() == "aZ09-._~+/==");
    } else {
      EXPECT_TRUE(result.sameAs(kInvalidCloudResponse)) << c.reply;
      EXPECT_TRUE((*reopened)->credential().empty()) << c.reply;
      EXPECT_TRUE((*reopened)->id().empty()) << c.reply;
      EXPECT_TRUE(vault->credential().empty()) << c.reply;
    }
  }
}

class RefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts out paired and with cameras, so that forgetting has something to remove.
    test::writeVaultFile(dir.path(), keys.sealer, "bearer", "zid",
                         {{"prepared:cam:cmd1", "rtsp://u:p@cam/1"}, {"cam2", "rtsp://x"}});
    vault = *Vault::Open(dir.path(), keys.sealer);
  }
  // Only the distances between these times matter to the counter; the fixed start just makes them
  // real dates.
  core::WallTime at(int seconds) {
    return core::WallTime(std::chrono::seconds(1767225600 + seconds));
  }
  test::TestKeys keys;
  test::TempDir dir;
  std::shared_ptr<Vault> vault;
  RefusalCounter counter;
};

// The credential is forgotten once there have been at least three refusals and at least 90 s have
// passed since the first. At 60 s the count is reached but the time is not; at 95 s both are.
TEST_F(RefusalTest, ThreeQuickRefusalsKeepTheCredentialAndAFourthLaterForgetsIt) {
  for (int t : {0, 30, 60}) {
    core::Error e = counter.refused(*vault, at(t));
    EXPECT_TRUE(e.sameAs(diagnostics::kZederezRemoved)) << t;
    EXPECT_EQ(e.text(), "zederez removed from its workspace");
  }
  EXPECT_FALSE(vault->credential().empty());
  core::Error e = counter.refused(*vault, at(95));
  EXPECT_TRUE(e.sameAs(diagnostics::kPairingAgain)) << e.text();
  EXPECT_TRUE(vault->credential().empty());
  EXPECT_TRUE(vault->id().empty());
  // The cameras go together with the credential and the id, the prepared entry included.
  EXPECT_TRUE(vault->withData([](Config& c) { return c.cameras.empty(); }));

  vault.reset();
  auto reopened = Vault::Open(dir.path(), keys.sealer);
  ASSERT_TRUE(reopened.ok());
  EXPECT_TRUE((*reopened)->credential().empty());
  EXPECT_TRUE((*reopened)->withData([](Config& c) { return c.cameras.empty(); }));

  // A new series starts after forgetting.
  EXPECT_TRUE(counter.refused(**reopened, at(200)).sameAs(diagnostics::kZederezRemoved));
}

TEST_F(RefusalTest, BothConditionsAreNeeded) {
  // Two refusals 100 s apart: late enough, but not three.
  EXPECT_TRUE(counter.refused(*vault, at(0)).sameAs(diagnostics::kZederezRemoved));
  EXPECT_TRUE(counter.refused(*vault, at(100)).sameAs(diagnostics::kZederezRemoved));
  // One second later the third refusal completes the count; the time was already long enough.
  EXPECT_TRUE(counter.refused(*vault, at(101)).sameAs(diagnostics::kPairingAgain));
}

TEST_F(RefusalTest, ASuccessfulSyncRestartsTheCount) {
  EXPECT_TRUE(counter.refused(*vault, at(0)).sameAs(diagnostics::kZederezRemoved));
  EXPECT_TRUE(counter.refused(*vault, at(30)).sameAs(diagnostics::kZederezRemoved));
  counter.reset();
  EXPECT_TRUE(counter.refused(*vault, at(60)).sameAs(diagnostics::kZederezRemoved));
  EXPECT_TRUE(counter.refused(*vault, at(95)).sameAs(diagnostics::kZederezRemoved));
  EXPECT_TRUE(counter.refused(*vault, at(120)).sameAs(diagnostics::kZederezRemoved));
  EXPECT_FALSE(vault->credential().empty());
  // The count began again at 60 s, so this is exactly 90 s later, which shows that the limit
  // itself is enough. At 120 s there were three refusals but only 60 s.
  EXPECT_TRUE(counter.refused(*vault, at(150)).sameAs(diagnostics::kPairingAgain));
}

// Each process of a service that exits after every refusal has a counter of its own; the series
// lives in the data directory.
TEST_F(RefusalTest, TheSeriesOutlivesTheProcessAndGoesWithASuccessfulSync) {
  const std::string file = dir.file("refusals.json");
  for (int t : {0, 30}) {
    // A new counter in each round knows nothing of the one before, so the earlier refusals can
    // reach it only through the file.
    RefusalCounter process;
    process.persistIn(dir.path());
    EXPECT_TRUE(process.refused(*vault, at(t)).sameAs(diagnostics::kZederezRemoved)) << t;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  {
    RefusalCounter third;
    third.persistIn(dir.path());
    EXPECT_TRUE(third.refused(*vault, at(60)).sameAs(diagnostics::kZederezRemoved))
        << "three refusals, but not yet 90 s";
  }
  RefusalCounter fourth;
  fourth.persistIn(dir.path());
  EXPECT_TRUE(fourth.refused(*vault, at(95)).sameAs(diagnostics::kPairingAgain));
  EXPECT_TRUE(vault->credential().empty());
  EXPECT_FALSE(core::exists(file)) << "forgetting ends the series";

  // A successful sync ends the series for the next process too.
  {
    RefusalCounter before;
    before.persistIn(dir.path());
    EXPECT_TRUE(before.refused(*vault, at(200)).sameAs(diagnostics::kZederezRemoved));
    before.reset();
    EXPECT_FALSE(core::exists(file));
  }
  // An unreadable file is no series; a clock set back restarts the 90 seconds.
  for (const char* junk :
       {"not json", R"({"first":"x","count":2})", R"({"first":1,"count":0})", R"([1,2])"}) {
    ASSERT_TRUE(core::writeFileAtomic(file, junk, 0600).ok());
    RefusalCounter next;
    next.persistIn(dir.path());
    // The file is read and, when it makes no sense, removed by persistIn itself, before any
    // refusal is counted.
    EXPECT_FALSE(core::exists(file)) << junk;
  }
  RefusalCounter skewed;
  skewed.persistIn(dir.path());
  // The third time lies before the first, so the 90 s are counted from 100 instead of 300. At 180
  // only 80 s have passed, and at 191 it is 91 s; measured from 300, the wait would last until
  // 390.
  for (int t : {300, 310, 100}) {
    EXPECT_TRUE(skewed.refused(*vault, at(t)).sameAs(diagnostics::kZederezRemoved)) << t;
  }
  EXPECT_TRUE(skewed.refused(*vault, at(180)).sameAs(diagnostics::kZederezRemoved));
  EXPECT_TRUE(skewed.refused(*vault, at(191)).sameAs(diagnostics::kPairingAgain));
}

// The choice goes by the identity of the error, which survives wrapping, and not by its text: an
// error that merely reads the same gets the general message. Only the request to pair again is
// retried without a wait.
TEST(RetryState, Table) {
  struct Case {
    core::Error err;
    std::string text;
    core::Duration wait;
  };
  const std::vector<Case> cases = {
      {core::wrap(diagnostics::kPairingAgain, "run: %w"), "Getting a new pairing code", 0s},
      {diagnostics::kZederezRemoved,
       "This Zederez was removed from its workspace. Pairing again shortly.", 30s},
      {core::Error::New("zederez removed from its workspace"),  // same text, other error
       "Unable to connect. Retrying automatically.", 30s},
      {kCloudUnavailable, "Unable to connect. Retrying automatically.", 30s},
  };
  for (const auto& c : cases) {
    RetryState s = zederezRetryState(c.err);
    EXPECT_EQ(s.text, c.text) << c.err.text();
    EXPECT_EQ(s.wait, c.wait) << c.err.text();
  }
}

}  // namespace
}  // namespace zederez::link
