// The foreground entry over real HTTP against a small workspace: configuration file, pairing,
// clock, sync. It starts the real media relay, so it holds the fixed relay ports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "diagnostics/diagnostics.h"
#include "runtime/run.h"
#include "runtime/zederez.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace zederez::runtime {
namespace {

using namespace std::chrono_literals;

// Runs the real entry point on a second thread against a scripted server, waits for the first
// sync, cancels, and then reads what the run left on disk and in the request log.
TEST(RunZederez, PairsFromAFreshDirectoryAndSyncsOverHttp) {
  test::TempDir keysDir;
  test::TempDir dir;
  test::ScopedEnv keystore("ZEDEREZ_KEYSTORE_DIR", keysDir.file("keys"));
  // The nullopt leaves zederez.env as the only place where this test supplies an API_ORIGIN.
  test::ScopedEnv origin("API_ORIGIN", std::nullopt);
  test::ScopedEnv mock("CAMERAS_MOCK", std::nullopt);
  test::ScopedEnv relay("MEDIAMTX_PATH", RELAY_BINARY);
  const std::string data = dir.file("data");

  // Guards the counters, pendingMode, result and ended, which the server's handler, the worker
  // thread and the test body share.
  std::mutex mu;
  int polls = 0;
  mode_t pendingMode = 0;
  std::condition_variable synced;
  int syncs = 0;
  test::TestServer server([&](const test::TestRequest& r) {
    std::lock_guard lock(mu);
    if (r.target == "/api/device/pair") {
      return test::TestResponse{
          .body = R"({"code":"K7","secret":"poll-secret","verificationUrl":"http://w/p/K7"})"};
    }
    if (r.target == "/api/device/pair/status") {
      // The first poll answers pending, so a second is needed to get the credential. The mode of
      // pairing.json is sampled here because the file must be gone by the end; if it is missing
      // now, pendingMode stays 0 and the later check fails.
      if (polls++ == 0) {
        struct stat st {};
        if (::stat((data + "/pairing.json").c_str(), &st) == 0) pendingMode = st.st_mode & 0777;
        return test::TestResponse{.body = R"({"pending":true})"};
      }
      return test::TestResponse{.body = R"({"pending":false,"id":"z1","credential":"cred-77"})"};
    }
    if (r.target == "/api/device/sync") {
      ++syncs;
      synced.notify_all();
      return test::TestResponse{.body = R"({"protocolVersion":3,"configVersion":"v1"})"};
    }
    return test::TestResponse{.body = "{}"};
  });
  const std::string env = dir.file("zederez.env");
  ASSERT_TRUE(
      core::writeFileAtomic(env, "# workspace\nAPI_ORIGIN=" + server.url() + "\n", 0600).ok());

  auto [ctx, cancel] = core::withCancel(core::Context::background());
  core::Error result;
  bool ended = false;  // guarded by mu
  std::thread t([&, ctx = ctx] {
    core::Error e = runZederez(ctx, env, data);
    std::lock_guard lock(mu);
    result = e;
    ended = true;
    // Also wakes the waiter when the run ends early, so a failed start is reported at once instead
    // of after 20 seconds.
    synced.notify_all();
  });
  bool gotSync = false;
  {
    std::unique_lock lock(mu);
    synced.wait_for(lock, 20s, [&] { return syncs > 0 || ended; });
    gotSync = syncs > 0;
  }
  // The attempt is stopped and joined before any check can end the test.
  cancel();
  t.join();
  ASSERT_TRUE(gotSync) << "the attempt ended before syncing: "
                       << diagnostics::diagnosticCode(result);
  // Cancelling after a sync must count as a normal end, not as an error.
  EXPECT_TRUE(result.ok()) << diagnostics::diagnosticCode(result);

  EXPECT_EQ(pendingMode, 0600u);
  EXPECT_FALSE(core::exists(data + "/pairing.json"));
  auto sealed = core::readFile(data + "/credentials.bin");
  ASSERT_TRUE(sealed.ok());
  // The stored file must carry its format mark and must not contain the credential as plain text.
  EXPECT_EQ(sealed->substr(0, 4), "CSM1");
  EXPECT_EQ(sealed->find("cred-77"), std::string::npos);
  auto reqs = server.requests();
  std::vector<std::string> targets;
  for (const auto& r : reqs) targets.push_back(r.target);
  // Has to be fatal: the range of five below and reqs[4] would otherwise read past the end.
  ASSERT_GE(targets.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(targets.begin(), targets.begin() + 5),
            (std::vector<std::string>{"/api/device/pair", "/api/device/pair/status",
                                      "/api/device/pair/status", "/api/device/time",
                                      "/api/device/sync"}));
  // Index 4 is the first sync, which must present the credential handed out by the second status
  // poll.
  EXPECT_TRUE(reqs[4].header("Authorization") == "Bearer cred-77");
}

}  // namespace
}  // namespace zederez::runtime
