/*
 * Checks the local-model layer piece by piece, without starting a model server: the command-line
 * rules, the queue of places per role, the registry of instances, file verification, the approval
 * question, the HTTP client and hardware detection. Tests that need an instance get it from the
 * registry for a temporary data directory, and the fixture closes it before that directory is
 * deleted. State that outlives a call, such as the stamp file and the approval markers, is read
 * back from disk beside the returned values. Blocking behaviour is steered with a fake clock,
 * promises and helper threads, so the order of events matters in those tests.
 */
#include "models/local_models.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/digest.h"
#include "core/files.h"
#include "models/test_files.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace zederez::models {
namespace {

using test::readAll;
using test::writeAll;

using namespace std::chrono_literals;

// Gives 0 when stat fails, so a missing file fails the mode comparison instead of needing a check
// of its own. The mask keeps the permission bits and drops the file type.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Sets a file's modification time (nanoseconds since the epoch).
void setMtime(const std::string& path, int64_t ns) {
  // utimensat takes the access time first and the modification time second; UTIME_OMIT leaves the
  // first untouched. 1700000000123456789 splits into 1700000000 seconds and 123456789 nanoseconds.
  timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000), ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// ---------------------------------------------------------------- rules

TEST(LocalRules, ThreadsAreHalfTheProcessorsBetweenOneAndEight) {
  struct Case {
    int processors, threads;
  };
  // Half the processors, rounded down and held between 1 and 8: 15 gives 7, 32 would give 16 and
  // is cut to 8, and 0 is raised to 1.
  for (Case c : {Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 2}, Case{15, 7}, Case{16, 8},
                 Case{32, 8}, Case{0, 1}}) {
    EXPECT_EQ(localThreads(c.processors), c.threads) << c.processors;
  }
}

TEST(LocalRules, CommandLineInItsFixedOrder) {
  localLaunch plan{.model = "/m/LFM3-VL-2B-Q8_0.gguf",
                   .projector = "/m/mmproj.gguf",
                   .port = 41234,
                   .keyFile = "/d/runtime-key",
                   .contextSize = 16384,
                   .processors = 4,
                   .videoDir = "/usr/bin",
                   .modelID = "lfm3-vl-2b",
                   .device = ""};
  // The plan's context size is for one request, while the switch takes the total for the three
  // parallel places: 3 x 16384 = 49152. Four processors give two threads.
  const std::vector<std::string> head = {"-m",
                                         "/m/LFM3-VL-2B-Q8_0.gguf",
                                         "--mmproj",
                                         "/m/mmproj.gguf",
                                         "--host",
                                         "127.0.0.1",
                                         "--port",
                                         "41234",
                                         "--api-key-file",
                                         "/d/runtime-key",
                                         "--ctx-size",
                                         "49152",
                                         "--parallel",
                                         "3",
                                         "--threads",
                                         "2",
                                         "-b",
                                         "8192",
                                         "-ub",
                                         "8192",
                                         "--video-ffmpeg-dir",
                                         "/usr/bin",
                                         "--no-webui",
                                         "--log-disable"};
  // This block is expected for lfm3-vl-2b only; the last comparison, with another model id, has to
  // come out without it.
  const std::vector<std::string> reasoning = {"--jinja",  "--reasoning-format",
                                              "deepseek", "--reasoning-budget",
                                              "96",       "--no-reasoning-preserve",
                                              "--min-p",  "0",
                                              "--top-p",  "1"};
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  EXPECT_EQ(
      localRuntimeArgs(plan),
      join({head, reasoning, {"--device", "none", "--n-gpu-layers", "0", "--no-mmproj-offload"}}));
  // A named device replaces "none" in the same position, raises the layer count from 0 to 99 and
  // puts the projector on that device too, instead of switching its offload off.
  plan.device = "CUDA0";
  EXPECT_EQ(localRuntimeArgs(plan),
            join({head,
                  reasoning,
                  {"--device", "CUDA0", "--n-gpu-layers", "99", "--mmproj-device", "CUDA0"}}));
  plan.modelID = "other";
  plan.device = "";
  EXPECT_EQ(localRuntimeArgs(plan),
            join({head, {"--device", "none", "--n-gpu-layers", "0", "--no-mmproj-offload"}}));
}

TEST(LocalRules, LocalFailWrapsOnlyPlainErrors) {
  const core::Error plain = core::Error::New("disk gone");
  // The code becomes a prefix of the text, and the original error stays in the chain, so core::is
  // still finds it.
  core::Error wrapped = localFail("files_changed", plain);
  EXPECT_EQ(wrapped.text(), "files_changed: disk gone");
  EXPECT_EQ(localErrorCode(wrapped), "files_changed");
  EXPECT_TRUE(core::is(wrapped, plain));
  // Already a local error: the first code stays.
  EXPECT_EQ(localErrorCode(localFail("other", wrapped)), "files_changed");
  // Wrapping a success gives a success, so a result can be passed through localFail without being
  // tested first.
  EXPECT_TRUE(localFail("files_changed", core::Error()).ok());
  // Cancellation and an expired deadline come back as they were, even under another text, and
  // carry no local code. A caller can thus tell a stopped operation from a failed one.
  for (const core::Error& e :
       {core::kCancelled, core::kDeadlineExceeded, core::wrap(core::kCancelled, "start: %w")}) {
    core::Error same = localFail("files_changed", e);
    EXPECT_TRUE(same.sameAs(e)) << e.text();
    EXPECT_EQ(localErrorCode(same), "");
  }
}

// ---------------------------------------------------------------- queue

TEST(LocalQueueTest, OnePlacePerRoleAndRolesDoNotWaitForEachOther) {
  // The numbers are roles: 0 is patrol, 1 review and 2 chat. What acquire returns holds the place
  // of its role until release is called.
  localQueue q;
  auto bg = core::Context::background();
  auto chat = q.acquire(bg, 2);
  ASSERT_TRUE(chat.ok());

  // A second chat request waits; its context ends before the place frees.
  core::FakeClock clock;
  // The second counts on the fake clock, so the wait ends without any real time passing.
  auto [waitCtx, cancel] = core::withTimeout(core::Context::background(clock), 1s);
  // acquire blocks the test's own thread, so another one has to move the clock. It first waits
  // until a timer is registered, so that the jump of one second reaches the deadline.
  std::thread advancer([&clock] {
    clock.awaitTimers(1);
    clock.advance(1s);
  });
  auto second = q.acquire(waitCtx, 2);
  advancer.join();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(core::is(second.error(), core::kDeadlineExceeded));

  // Patrol and review are admitted at once.
  auto patrol = q.acquire(bg, 0);
  auto review = q.acquire(bg, 1);
  EXPECT_TRUE(patrol.ok());
  EXPECT_TRUE(review.ok());

  // A waiting chat request proceeds when the first is released.
  std::promise<bool> got;
  // The release below may come before or after this thread asks for the place. Both orders have to
  // end with the place granted, so no sleep is needed to arrange them.
  std::thread waiter([&] {
    auto r = q.acquire(bg, 2);
    got.set_value(r.ok());
  });
  chat->release();
  EXPECT_TRUE(got.get_future().get());
  waiter.join();
  // An unknown role is refused at once. The background context never ends, so waiting here would
  // hang the test.
  EXPECT_FALSE(q.acquire(bg, 3).ok());
}

// ---------------------------------------------------------------- registry and jobs

class LocalModelsTest : public ::testing::Test {
 protected:
  // Runs before data_ is destroyed, so the instance's jobs have ended while their directory still
  // exists. A test may have closed the instance itself; closing again is harmless then.
  void TearDown() override { closeZederezLocalModels(data_.path()); }
  test::TempDir data_{"zederez-models"};
};

TEST_F(LocalModelsTest, RegistryHandsOutOneInstancePerDirectoryUntilClosed) {
  auto a = zederezLocalModels(data_.path());
  // The added "/." is another spelling of the same directory and must lead to the same instance,
  // not to a second one working on the same files.
  auto b = zederezLocalModels(data_.path() + "/.");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->dir(), data_.path() + "/local-models");
  EXPECT_EQ(a->contextFor("lfm3-vl-2b"), 16384);
  EXPECT_EQ(a->contextFor("another"), 32768);
  EXPECT_TRUE(a->prepState().blockInference);

  closeZederezLocalModels(data_.path());
  // The shared pointer keeps the closed instance in memory, but its lifetime is over and goJob
  // refuses new work by returning false.
  EXPECT_TRUE(a->lifetime().done());
  EXPECT_FALSE(a->goJob([](const core::Context&) {}));
  // Because a is still held, its address cannot be reused, and a different pointer proves that a
  // new instance was made.
  auto c = zederezLocalModels(data_.path());
  EXPECT_NE(c.get(), a.get());
  EXPECT_FALSE(c->lifetime().done());
  // A directory without an instance returns at once.
  test::TempDir other;
  closeZederezLocalModels(other.path());
}

TEST_F(LocalModelsTest, SecondCloseWaitsForTheSameClose) {
  auto lm = zederezLocalModels(data_.path());
  // closing tells the test that the job has seen the lifetime end; release keeps the job, and with
  // it the first close, from finishing.
  std::promise<void> closing;
  std::promise<void> release;
  std::atomic<bool> jobEnded{false};
  ASSERT_TRUE(lm->goJob([&](const core::Context& ctx) {
    ctx.wait();  // the lifetime ends when closing begins
    closing.set_value();
    release.get_future().wait();
    jobEnded = true;
  }));
  std::thread first([&] { closeZederezLocalModels(data_.path()); });
  closing.get_future().wait();
  // The delay gives the second close time to return too early, which would show as jobEnded still
  // being false. It runs on its own thread because the test's thread is blocked in that close.
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    release.set_value();
  });
  closeZederezLocalModels(data_.path());
  EXPECT_TRUE(jobEnded.load());  // the second call returned only once the close was complete
  first.join();
  opener.join();
}

TEST_F(LocalModelsTest, StampCacheSparesRehashingUnchangedFiles) {
  auto lm = zederezLocalModels(data_.path());
  auto ctx = core::Context::background();
  const std::string path = data_.file("model.gguf");
  const std::string body(200000, 'm');
  const std::string sum = core::sha256Hex(body);
  writeAll(path, body);
  // The uneven nanoseconds show that the stamp keeps the full precision of the time, since the
  // whole number is looked for in the stamp file below.
  setMtime(path, 1700000000123456789);

  EXPECT_TRUE(core::is(lm->verifyFile(ctx, path, sum, 1), kModelSizeMismatch));
  // The first successful check hashes the file and writes the stamp to verified.json, which only
  // its owner may read.
  ASSERT_TRUE(lm->verifyFile(ctx, path, sum, 200000).ok());
  const std::string stamps = lm->dir() + "/verified.json";
  EXPECT_EQ(modeOf(stamps), 0600u);
  EXPECT_NE(readAll(stamps).find("1700000000123456789"), std::string::npos);

  // Same size, time and identity: the stamp answers, the bytes are not read. Changing a byte
  // behind the stamp's back shows that no hashing took place.
  auto corrupt = [&](char c) {
    // Opening for both reading and writing does not truncate, so size and file identity stay the
    // same and only byte 100 changes. The write moves the modification time, which is why the test
    // sets it again after each change.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put(c);
    f.close();
  };
  // The content no longer matches the sum, so a success from the next check can only come from the
  // stamp.
  corrupt('x');
  setMtime(path, 1700000000123456789);
  EXPECT_TRUE(lm->verifyFile(ctx, path, sum, 200000).ok());

  // Touched with the content restored: hashed once more and re-stamped with the new time.
  corrupt('m');
  setMtime(path, 1700000999000000000);
  // An expected size of -1 leaves the size unchecked; the new time alone causes the hashing.
  ASSERT_TRUE(lm->verifyFile(ctx, path, sum, -1).ok());
  EXPECT_NE(readAll(stamps).find("1700000999000000000"), std::string::npos);
  corrupt('y');
  setMtime(path, 1700000999000000000);
  EXPECT_TRUE(lm->verifyFile(ctx, path, sum, 200000).ok());  // not hashed again

  // Touched while wrong: the hash decides.
  setMtime(path, 1700001999000000000);
  EXPECT_TRUE(core::is(lm->verifyFile(ctx, path, sum, 200000), kModelChecksumMismatch));

  // Another expected hash never matches an old stamp.
  corrupt('m');
  setMtime(path, 1700002999000000000);
  ASSERT_TRUE(lm->verifyFile(ctx, path, sum, 200000).ok());
  EXPECT_TRUE(
      core::is(lm->verifyFile(ctx, path, core::sha256Hex("x"), 200000), kModelChecksumMismatch));

  // The stamps outlive the instance.
  closeZederezLocalModels(data_.path());
  // With 'z' in place the hash would fail, so the success of the new instance shows that it read
  // the stamps back from disk.
  corrupt('z');
  setMtime(path, 1700002999000000000);
  EXPECT_TRUE(zederezLocalModels(data_.path())->verifyFile(ctx, path, sum, 200000).ok());
}

TEST_F(LocalModelsTest, VerifyRuntimeChecksItsIntegrityList) {
  auto lm = zederezLocalModels(data_.path());
  auto ctx = core::Context::background();
  const std::string dir = data_.file("rt");
  ASSERT_TRUE(core::makeDirs(dir + "/bin").ok());
  writeAll(dir + "/bin/llama-server", "program");
  writeAll(dir + "/bin/lib.so", "library");
  const std::string prog = core::sha256Hex("program"), lib = core::sha256Hex("library");
  auto list = [&](const std::string& json) {
    ASSERT_TRUE(core::writeFileAtomic(dir + "/integrity.json", json).ok());
  };

  // A missing list is reported as a file that does not exist, unlike a list that is there but
  // cannot be used.
  EXPECT_TRUE(core::isNotExist(lm->verifyRuntime(ctx, dir).error()));
  struct Case {
    std::string json;
    core::Error want;
  };
  // An empty object counts as no list at all. A list without bin/llama-server fails although the
  // program is on disk, because only listed files are vouched for. A wrong hash and a listed but
  // missing file give the same error, and a path that climbs out of the directory is refused.
  for (const Case& c : std::vector<Case>{
           {"{}", kRuntimeIntegrityUnavailable},
           {"[1]", kRuntimeIntegrityUnavailable},
           {"not json", kRuntimeIntegrityUnavailable},
           {R"({"bin/lib.so": ")" + lib + R"("})", kRuntimeExecutableMissing},
           {R"({"bin/lib.so": ")" + prog + R"(", "bin/llama-server": ")" + prog + R"("})",
            kRuntimeIntegrityFailure},
           {R"({"bin/gone": ")" + prog + R"(", "bin/llama-server": ")" + prog + R"("})",
            kRuntimeIntegrityFailure},
           {R"({"../bin/llama-server": ")" + prog + R"("})", kUnsafeArchivePath},
       }) {
    list(c.json);
    auto r = lm->verifyRuntime(ctx, dir);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_TRUE(core::is(r.error(), c.want)) << c.json << ": " << r.error().text();
  }
  list(R"({"bin/lib.so": ")" + lib + R"(", "bin/llama-server": ")" + prog + R"("})");
  auto ok = lm->verifyRuntime(ctx, dir);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // Success hands back the full path of the program, found through the list.
  EXPECT_EQ(*ok, dir + "/bin/llama-server");
}

TEST_F(LocalModelsTest, ApprovalIsAskedOnceAndOnlyWithADialog) {
  auto lm = zederezLocalModels(data_.path());
  const std::string dir = lm->dir();
  int asked = 0;
  bool answer = false;
  // Without a dialog nothing is asked and not even the directory is created, so the question stays
  // open for a later pairing.
  setLocalApprovalDialog(nullptr);
  askLocalModelsAtPairing(data_.path());
  EXPECT_FALSE(core::exists(dir));
  EXPECT_FALSE(lm->status().CanAsk);

  // The dialog reads answer by reference, so assigning to it below changes the next reply.
  setLocalApprovalDialog([&] {
    ++asked;
    return answer;
  });
  EXPECT_TRUE(lm->status().CanAsk);
  askLocalModelsAtPairing(data_.path());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/asked"), 0600u);
  EXPECT_FALSE(lm->approved());
  // A yes would now be given, but the marker left by the first refusal keeps the dialog from being
  // shown.
  answer = true;
  askLocalModelsAtPairing(data_.path());
  EXPECT_EQ(asked, 1);  // never asked twice

  // The asked file is the whole memory of the question; once it is removed, the next pairing asks
  // again.
  ASSERT_TRUE(core::removeFile(dir + "/asked").ok());
  askLocalModelsAtPairing(data_.path());
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(lm->approved());
  EXPECT_EQ(readAll(dir + "/approved"), "Local model setup approved on this computer.\n");
  EXPECT_EQ(modeOf(dir + "/approved"), 0600u);
  EXPECT_FALSE(lm->status().CanAsk);
  // The dialog outlives the fixture and refers to local variables of this test, so it has to be
  // cleared before they go.
  setLocalApprovalDialog(nullptr);
}

TEST_F(LocalModelsTest, StatusReportsBuildsApprovalAndDetectsHardwareInTheBackground) {
  auto lm = zederezLocalModels(data_.path());
  // A path with no program behind it makes the result independent of the graphics card in the
  // computer running the test.
  lm->setNvidiaProgramForTest(data_.file("no-nvidia-smi"));
  localStatus s = lm->status();
  EXPECT_TRUE(s.Available);
  EXPECT_FALSE(s.Approved);
  EXPECT_EQ(s.Backends, (std::vector<std::string>{"cpu", "cuda"}));
  // The first status does not wait for detection and reports empty hardware.
  EXPECT_EQ(s.Hardware, localHardware{});

  ASSERT_TRUE(approveLocalModels(data_.path()).ok());
  EXPECT_TRUE(lm->status().Approved);
  // Detection runs as a background job of the instance; a later status shows its result.
  localHardware hw;
  // Zero threads means that detection has not finished. The loop allows 200 x 10 ms, about two
  // seconds, before the comparisons below fail.
  for (int i = 0; i < 200 && hw.CPUThreads == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    hw = lm->status().Hardware;
  }
  EXPECT_EQ(hw.CPUThreads, localLogicalProcessors());
  EXPECT_GT(hw.MemoryBytes, 0);
  EXPECT_GT(hw.DiskFreeBytes, 0);
  EXPECT_EQ(hw.GPU, "");
}

// ---------------------------------------------------------------- runtime HTTP client

TEST(LocalRuntimeClient, RefusesRedirectsAndChecksTheServersIdentity) {
  std::mutex mu;
  test::TestResponse answer;  // guarded by mu
  test::TestServer server([&](const test::TestRequest& r) {
    std::lock_guard lock(mu);
    // The key is checked before the prepared answer is used, so a wrong key gives 401 whatever the
    // test has set.
    if (r.header("Authorization") != "Bearer k3y") return test::TestResponse{.status = 401};
    return answer;
  });
  auto set = [&](test::TestResponse r) {
    std::lock_guard lock(mu);
    answer = std::move(r);
  };
  auto ctx = core::Context::background();
  test::TestResponse redirect{.status = 307};
  redirect.headers = {{"Location", server.url() + "/elsewhere"}};
  set(redirect);
  core::HttpRequest req;
  req.url = server.url() + "/v1/chat/completions";
  req.headers = {{"Authorization", "Bearer k3y"}};
  auto resp = localRuntimeHttp(ctx, req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(core::is(resp.error(), kLocalRedirect));
  // The redirect points back at this same server, so following it would have raised the count to
  // 2.
  EXPECT_EQ(server.requests().size(), 1u);

  struct Case {
    int status;
    std::string body;
    bool ours;
  };
  // Only a readable path to another model, a 401 or a 403 speaks against the server. Paths are
  // compared in normal form, so "/./" and "//" make no difference. An empty path, broken JSON or a
  // 500 leaves it accepted, and so does a body of over 2 MiB, even one that names another model.
  for (const Case& c : std::vector<Case>{
           {200, R"({"model_path": "/data/./lfm3-vl-2b//model.gguf"})", true},
           {200, R"({"model_path": "/data/lfm3-vl-2b/other.gguf"})", false},
           {200, R"({"model_path": ""})", true},
           {200, "not json", true},
           {200,
            R"({"model_path": "/data/other.gguf", "pad": ")" + std::string(2 << 20, 'p') + "\"}",
            true},
           {403, "{}", false},
           {401, std::string(2 << 20, 'x'), false},
           {500, "{}", true},
           {500, std::string(2 << 20, 'x'), true},
       }) {
    set(test::TestResponse{.status = c.status, .body = c.body});
    EXPECT_EQ(ownsEndpoint(ctx, server.url(), "k3y", "/data/lfm3-vl-2b/model.gguf"), c.ours)
        << c.status << " " << c.body.substr(0, 60);
  }
  set(test::TestResponse{.body = R"({"model_path": "/data/lfm3-vl-2b/model.gguf"})"});
  EXPECT_FALSE(ownsEndpoint(ctx, server.url(), "wrong", "/data/lfm3-vl-2b/model.gguf"));
  // The address is saved before the server stops. No answer at all counts as not ours, unlike an
  // answer with status 500.
  const std::string gone = server.url();
  server.stop();
  EXPECT_FALSE(ownsEndpoint(ctx, gone, "k3y", "/data/lfm3-vl-2b/model.gguf"));
}

// ---------------------------------------------------------------- hardware

TEST(LocalHardwareTest, PrintableNames) {
  EXPECT_EQ(printableName("  NVIDIA GeForce RTX 4090 \n"), "NVIDIA GeForce RTX 4090");
  // Characters outside printable ASCII are dropped, not replaced: the two bytes of the umlaut and
  // the tab leave no gap.
  EXPECT_EQ(printableName("Grafikkarte \xc3\x84rger\tX"), "Grafikkarte rgerX");
  EXPECT_EQ(printableName(std::string(100, 'a')), std::string(80, 'a'));
  // Dropping comes before cutting: 79 letters, the removed accent and "b" make exactly 80
  // characters, and "cd" falls away.
  EXPECT_EQ(printableName(std::string(79, 'a') + "\xc3\xa9" + "bcd"), std::string(79, 'a') + "b");
}

TEST(LocalHardwareTest, NvidiaSmiOutputAndItsAbsence) {
  test::TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    const std::string p = dir.file(name);
    writeAll(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  };
  // Only the first line counts, and its figure is in MiB: 8192 x 1048576 = 8589934592 bytes.
  auto gpu = nvidiaGPU(script("smi", "echo 'NVIDIA GeForce RTX 4070, 8192'\necho 'second, 1'\n"));
  ASSERT_TRUE(gpu.has_value());
  EXPECT_EQ(gpu->name, "NVIDIA GeForce RTX 4070");
  EXPECT_EQ(gpu->vramBytes, 8589934592);
  // A memory figure that is not a number still leaves a usable card, with 0 bytes.
  auto odd = nvidiaGPU(script("smi2", "echo 'T\xc3\xa9sla, lots'\n"));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->name, "Tsla");
  EXPECT_EQ(odd->vramBytes, 0);
  // No card is reported for a line without a comma, for a failing exit status even after good
  // output, for a missing program, or for a directory in its place.
  EXPECT_FALSE(nvidiaGPU(script("smi3", "echo 'no comma here'\n")).has_value());
  EXPECT_FALSE(nvidiaGPU(script("smi4", "echo 'A, 1'\nexit 9\n")).has_value());
  EXPECT_FALSE(nvidiaGPU(dir.file("missing")).has_value());
  EXPECT_FALSE(nvidiaGPU(dir.path()).has_value());

  localHardware none = detectLocalHardware(dir.path(), dir.file("missing"));
  const std::string json = localHardwareJSON(none);
  EXPECT_EQ(json.find("gpu"), std::string::npos) << json;
  EXPECT_EQ(json.find("vramBytes"), std::string::npos) << json;
  EXPECT_NE(json.find("\"cpuThreads\":" + std::to_string(none.CPUThreads)), std::string::npos);
  localHardware with = detectLocalHardware(dir.path(), dir.file("smi"));
  EXPECT_EQ(with.GPU, "nvidia");
  // Fields that are zero or empty are left out of the JSON, here the processor, memory and disk
  // figures.
  EXPECT_EQ(localHardwareJSON(localHardware{.GPU = "nvidia", .GPUName = "X", .VRAMBytes = 5}),
            R"({"gpu":"nvidia","gpuName":"X","vramBytes":5})");
}

TEST(LocalHardwareTest, DiskFreeOfAMissingFolderIsThatOfItsNearestParent) {
  test::TempDir dir;
  const int64_t parent = localDiskFree(dir.path());
  const int64_t missing = localDiskFree(dir.file("local-models/not/yet"));
  EXPECT_GT(parent, 0);
  // Other tests write meanwhile; the same volume answers within a small margin.
  EXPECT_LT(std::llabs(parent - missing), 256ll << 20);
  EXPECT_GT(localMemoryBytes(), 0);
}

}  // namespace
}  // namespace zederez::models
