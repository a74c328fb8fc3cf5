// The whole road of a fresh computer: the catalog points at a local HTTPS server (trusted through
// SSL_CERT_FILE) that serves a runtime archive holding the fake model server and two model
// files; the runtime is installed, verified and started, and its own record of its command line
// is checked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "core/digest.h"
#include "core/files.h"
#include "core/process.h"
#include "models/archive_fixture.h"
#include "models/local_models.h"
#include "models/test_files.h"
#include "support/certs.h"
#include "support/ports.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace zederez::models {
namespace {

using test::pseudoRandom;
using test::readAll;
using test::writeAll;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// serve compares request targets with these paths and the catalog appends them to the server's
// address, so both must use the same constants. The release number also appears in the name of the
// install directory that the tests look into.
constexpr const char* kArchivePath =
    "/ggml-org/llama.cpp/releases/download/b11960/llama-b11960-bin-ubuntu-x64.tar.gz";
constexpr const char* kModelPath = "/LiquidAI/LFM3-VL-2B-GGUF/resolve/abc/LFM3-VL-2B-Q8_0.gguf";
constexpr const char* kProjectorPath =
    "/LiquidAI/LFM3-VL-2B-GGUF/resolve/abc/mmproj-LFM3-VL-2B-Q8_0.gguf";

// One world per test process: the catalog is read once per process, so the server it names
// must exist before the first test runs.
class World : public ::testing::Environment {
 public:
  // The steps build on one another: the server needs the certificate, and the catalog needs the
  // server's address and the hashes and sizes of the files. The environment variables must be in
  // place before any test reads them.
  void SetUp() override {
    root_ = std::make_unique<test::TempDir>("zederez-runtime-world");
    auto ca = test::makeCA();
    auto leaf = test::makeLeaf(ca, {.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
    ::setenv("SSL_CERT_FILE", ca.writeCert(root_->file("ca.pem")).c_str(), 1);

    // The runtime archive: the fake server as llama-server beside a library reached through a
    // chain of symbolic links.
    const std::string program = readAll(FAKE_LLAMA_SERVER);
    // libllama.so leads through libllama.so.0 to the real file, so the installer has to follow two
    // links. Without the directories the archive has five entries, the number the integrity list
    // is later expected to hold.
    test::writeArchive(root_->file("runtime.tar.gz"),
                       {test::dirEntry("build/"), test::dirEntry("build/bin/"),
                        test::fileEntry("build/bin/llama-server", program),
                        test::linkEntry("build/bin/libllama.so", "libllama.so.0"),
                        test::linkEntry("build/bin/libllama.so.0", "libllama.so.0.1.2"),
                        test::fileEntry("build/bin/libllama.so.0.1.2", "library bytes"),
                        test::fileEntry("build/LICENSE", "license text")});
    archive = readAll(root_->file("runtime.tar.gz"));
    // 2097152 + 333 = 2097485 bytes, a size that does not end on a round block boundary. The
    // different seeds keep model and projector from having the same content.
    model = pseudoRandom((2u << 20) + 333, 1);
    projector = pseudoRandom((1u << 20) + 77, 2);

    // The handler reads the three strings filled above, so they are complete before the first
    // request can arrive.
    server = std::make_unique<test::TestServer>(
        test::TestServerOptions{.tls = true, .certPem = leaf.certPem, .keyPem = leaf.keyPem},
        [this](const test::TestRequest& r) { return serve(r); });

    // The order of the model's entries matters: index 0 is the model and index 1 the projector,
    // and modelFilePath and the tests address them by that index. Hashes and sizes are computed
    // from the served bytes, so the two cannot drift apart.
    nlohmann::json cat = {{"runtime",
                           {{"linux-amd64-cpu",
                             {{{"url", server->url() + kArchivePath},
                               {"sha256", core::sha256Hex(archive)},
                               {"size", archive.size()}}}}}},
                          {"models",
                           {{"lfm3-vl-2b",
                             {{{"url", server->url() + kModelPath},
                               {"sha256", core::sha256Hex(model)},
                               {"size", model.size()}},
                              {{"url", server->url() + kProjectorPath},
                               {"sha256", core::sha256Hex(projector)},
                               {"size", projector.size()}}}}}}};
    writeAll(root_->file("catalog.json"), cat.dump());
    ::setenv(kLocalCatalogEnv, root_->file("catalog.json").c_str(), 1);

    // Video tools: only their presence side by side matters to the runtime's command line.
    ASSERT_TRUE(core::makeDirs(root_->file("video")).ok());
    writeAll(root_->file("video/ffmpeg"), "");
    writeAll(root_->file("video/ffprobe"), "");
    ::chmod(root_->file("video/ffmpeg").c_str(), 0755);
    ::chmod(root_->file("video/ffprobe").c_str(), 0755);
    ::setenv("FFMPEG_PATH", root_->file("video/ffmpeg").c_str(), 1);
  }
  void TearDown() override {
    server.reset();
    root_.reset();
  }

  // Answers on the server's side for the three known paths and gives 404 for everything else.
  test::TestResponse serve(const test::TestRequest& r) {
    std::string body;
    if (r.target == kArchivePath) {
      // A test sets this flag while the server may be reading it, hence the atomic. The fixture's
      // TearDown resets it for the next test.
      if (archiveMissing) return test::TestResponse{.status = 404};
      body = archive;
    } else if (r.target == kModelPath) {
      body = model;
    } else if (r.target == kProjectorPath) {
      body = projector;
    } else {
      return test::TestResponse{.status = 404};
    }
    std::string range = r.header("Range");
    // Serves the rest of a file for a resumed download. For "bytes=100-", stoul stops at the dash
    // and gives 100; for the model the reply then carries "bytes 100-2097484/2097485". An end
    // given in the range is ignored.
    if (range.rfind("bytes=", 0) == 0) {
      size_t from = std::stoul(range.substr(6));
      test::TestResponse resp{.status = 206, .body = body.substr(from)};
      resp.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(body.size() - 1) + "/" +
                                            std::to_string(body.size())}};
      return resp;
    }
    return test::TestResponse{.body = body};
  }

  // The server lives as long as the test process, so the count includes earlier tests. Compare it
  // before and after a step instead of expecting a fixed number.
  size_t requestsFor(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : server->requests()) n += r.target == path;
    return n;
  }

  std::string archive, model, projector;
  std::atomic<bool> archiveMissing{false};
  std::unique_ptr<test::TestServer> server;

 private:
  std::unique_ptr<test::TempDir> root_;
};

// Registered while globals are initialised, so SetUp runs before the first test. GoogleTest owns
// and deletes the object; this pointer only lets the tests reach it.
World* world = static_cast<World*>(::testing::AddGlobalTestEnvironment(new World));

// Gives each test its own data directory, argument log and fake-server settings, while the
// archive, the model files and the HTTPS server are shared through world. Tests usually call
// prepare first, then start, and compare the log with what the instance reports.
class LocalRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZEDEREZ_FAKE_LLAMA_ARGV", data_.file("argv.jsonl").c_str(), 1);
    ::setenv("ZEDEREZ_FAKE_LLAMA_CONFIG", data_.file("fake.json").c_str(), 1);
    // An empty object leaves the fake server with its default behaviour; tests overwrite the file
    // before start to make it misbehave.
    writeAll(data_.file("fake.json"), "{}");
    lm_ = zederezLocalModels(data_.path());
  }
  void TearDown() override {
    // Closing also kills a server that the test left running, before the data directory is
    // deleted.
    closeZederezLocalModels(data_.path());
    world->archiveMissing = false;
  }

  // Downloads both model files and installs the CPU runtime, as preparation does.
  void prepare() {
    auto ctx = core::Context::background();
    // The same index picks the catalog entry and the target path, so the model and the projector
    // cannot be swapped.
    for (size_t i = 0; i < 2; ++i) {
      const auto& a = localModelCatalog().models.at(kLocalModelID)[i];
      auto path = lm_->modelFilePath(kLocalModelID, i);
      ASSERT_TRUE(path.ok());
      ASSERT_TRUE(core::makeDirs(core::dirName(*path)).ok());
      core::Error e = downloadLocalArtifact(ctx, *path, a.url, a.sha256, a.size);
      ASSERT_TRUE(e.ok()) << e.text();
    }
    std::vector<int64_t> progress;
    core::Error e =
        lm_->installRuntimeProgress(ctx, "cpu", [&](int64_t n) { progress.push_back(n); });
    ASSERT_TRUE(e.ok()) << e.text();
    // Progress is reported in bytes, and its last value has to be the size of the whole archive.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), static_cast<int64_t>(world->archive.size()));
  }
  // Two calls with the same backend give equal profiles, which the tests use both to compare with
  // loadedProfile and to ask for a start that changes nothing.
  localProfile profile(const std::string& backend = "cpu") {
    return localProfile{.ID = kLocalModelID,
                        .Model = *lm_->modelFilePath(kLocalModelID, 0),
                        .Projector = *lm_->modelFilePath(kLocalModelID, 1),
                        .Backend = backend,
                        .Managed = true,
                        .ProbeMs = 0};
  }
  // start expects its caller to hold runtimeMu. The lock is given up on return, while the server
  // keeps running.
  core::Error start(const localProfile& p, const core::Context& ctx = core::Context::background()) {
    std::unique_lock lock(lm_->runtimeMu());
    return lm_->start(ctx, p);
  }
  // Each launch of the fake appends its arguments as one JSON line.
  std::vector<std::vector<std::string>> launches() {
    // If nothing was launched, the log does not exist, the stream fails to open and the list stays
    // empty. Tests rely on that to show that no process was started.
    std::vector<std::vector<std::string>> out;
    std::ifstream in(data_.file("argv.jsonl"));
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    }
    return out;
  }
  // Uses the endpoint of the moment, so it needs a running server. A refusal by the server is
  // still an answer: the result is ok and the status tells.
  core::Result<core::HttpResponse> get(const std::string& path, const std::string& key) {
    core::HttpRequest req;
    req.url = lm_->endpoint() + path;
    req.headers = {{"Authorization", "Bearer " + key}};
    return localRuntimeHttp(core::Context::background(), req);
  }

  test::TempDir data_{"zederez-runtime"};
  std::shared_ptr<localModels> lm_;
};

TEST_F(LocalRuntimeTest, FreshInstallStartsTheServerWithTheExactCommandLine) {
  prepare();
  const std::string rt = lm_->dir() + "/runtime-b11960-linux-amd64-cpu";
  ASSERT_TRUE(core::exists(rt + "/integrity.json"));
  struct stat st {};
  ASSERT_EQ(::stat((rt + "/integrity.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The five entries are the program, the licence and the three library names. A link is listed
  // with the hash of the bytes it leads to.
  auto integrity = nlohmann::json::parse(readAll(rt + "/integrity.json"));
  EXPECT_EQ(integrity.size(), 5u);
  EXPECT_EQ(integrity.value("build/bin/libllama.so", ""), core::sha256Hex("library bytes"));
  EXPECT_EQ(readAll(rt + "/build/bin/libllama.so"), "library bytes");
  // lstat does not follow links, so a regular file here shows that the link was replaced by a real
  // copy.
  ASSERT_EQ(::lstat((rt + "/build/bin/libllama.so").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The downloaded archive is gone and no temporary install directory is left.
  for (const auto& e : fs::directory_iterator(lm_->dir())) {
    // Searching backwards from position 0 can only match at the start of the name, so npos means
    // that the name has another beginning.
    EXPECT_EQ(e.path().filename().string().rfind("runtime-install-", 0), std::string::npos);
  }
  EXPECT_TRUE(fs::is_empty(lm_->dir() + "/downloads"));

  ASSERT_TRUE(start(profile()).ok());
  // The key file exists only while the server starts; once start has succeeded it is gone, and the
  // key is kept by the instance.
  EXPECT_FALSE(core::exists(lm_->dir() + "/runtime-key"));
  EXPECT_TRUE(lm_->running());
  EXPECT_EQ(lm_->loaded(), "lfm3-vl-2b");
  EXPECT_EQ(lm_->loadedContext(), 16384);
  EXPECT_EQ(lm_->loadedProfile(), profile());

  const std::string key = lm_->key();
  ASSERT_EQ(key.size(), 43u);
  // Letters, digits, dash and underscore can go into a header and a one-line file without any
  // escaping.
  EXPECT_EQ(
      key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  const std::string endpoint = lm_->endpoint();
  ASSERT_EQ(endpoint.rfind("http://127.0.0.1:", 0), 0u);
  // The prefix checked above is 17 characters long, so the port begins at index 17.
  const int port = std::stoi(endpoint.substr(17));

  auto runs = launches();
  ASSERT_EQ(runs.size(), 1u);
  // Builds the expected command line from what the instance reports about itself and compares all
  // of it, so an added, missing or moved argument fails. The device is empty because the backend
  // is "cpu".
  localLaunch plan{.model = profile().Model,
                   .projector = profile().Projector,
                   .port = port,
                   .keyFile = lm_->dir() + "/runtime-key",
                   .contextSize = 16384,
                   .processors = localLogicalProcessors(),
                   .videoDir = core::dirName(std::getenv("FFMPEG_PATH")),
                   .modelID = kLocalModelID,
                   .device = ""};
  EXPECT_EQ(runs[0], localRuntimeArgs(plan));
  // Fixed positions keep these two values checked apart from localRuntimeArgs, which produced both
  // sides of the comparison above: 3 x 16384 = 49152.
  EXPECT_EQ(runs[0][10], "--ctx-size");
  EXPECT_EQ(runs[0][11], "49152");
  EXPECT_EQ(runs[0][15], std::to_string(localThreads(localLogicalProcessors())));

  // The server took the key from the file before it was removed.
  auto props = get("/props", key);
  ASSERT_TRUE(props.ok()) << props.error().text();
  EXPECT_EQ(props->status, 200);
  EXPECT_EQ(nlohmann::json::parse(props->body).value("model_path", ""), profile().Model);
  auto refused = get("/props", "not-the-key");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 401);

  // The same profile again: nothing happens. Another backend restarts the process.
  ASSERT_TRUE(start(profile()).ok());
  // Neither the number of launches nor the port has changed, so the running process was kept.
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_EQ(lm_->endpoint(), endpoint);
  // Only the backend differs from the loaded profile, and that is enough for a restart.
  ASSERT_TRUE(start(profile("metal")).ok());
  EXPECT_EQ(launches().size(), 2u);
  EXPECT_EQ(lm_->loadedProfile().Backend, "metal");

  // One request per role at a time.
  auto ctx = core::Context::background();
  auto chat = lm_->queue().acquire(ctx, 2);
  ASSERT_TRUE(chat.ok());
  // The chat place is taken and nobody releases it, so acquire would block for good. The cancelled
  // context makes it return, while role 0 is still free.
  auto [waitCtx, cancel] = core::withCancel(ctx);
  cancel();
  EXPECT_FALSE(lm_->queue().acquire(waitCtx, 2).ok());
  EXPECT_TRUE(lm_->queue().acquire(ctx, 0).ok());

  // Closing kills the process.
  const std::string last = lm_->endpoint();
  closeZederezLocalModels(data_.path());
  EXPECT_FALSE(lm_->running());
  core::HttpRequest after;
  after.url = last + "/health";
  after.timeout = 2s;
  EXPECT_FALSE(core::httpDo(core::Context::background(), after).ok());
}

TEST_F(LocalRuntimeTest, FfmpegIsFoundTheWayTheMediaFindsIt) {
  prepare();
  // Copied into a string, since the pointer from getenv may become invalid once the variable is
  // changed below.
  const std::string ffmpeg = std::getenv("FFMPEG_PATH");
  const std::string video = core::dirName(ffmpeg);
  {
    // A bare name is looked up along the search path.
    test::ScopedEnv bare("FFMPEG_PATH", "ffmpeg");
    // The first directory does not exist, so the search has to go on to the second one.
    test::ScopedEnv path("PATH", "/nonexistent:" + video);
    core::Error e = start(profile());
    ASSERT_TRUE(e.ok()) << e.text();
    auto runs = launches();
    ASSERT_EQ(runs.size(), 1u);
    // The command line gets the directory in which the bare name was found, not the name itself.
    EXPECT_NE(std::find(runs[0].begin(), runs[0].end(), video), runs[0].end());
  }
  // A file without the execute bit is refused before anything is launched.
  ASSERT_EQ(::chmod(ffmpeg.c_str(), 0644), 0);
  // The server from the block above still runs with the "cpu" profile. Asking for another backend
  // keeps start from returning early with that process.
  core::Error e = start(profile("metal"));
  // Restored before the first check on the error, because the file is shared by all tests and a
  // failing assertion would leave it without its execute bit.
  ASSERT_EQ(::chmod(ffmpeg.c_str(), 0755), 0);
  EXPECT_TRUE(core::is(e, platform::kFfmpegMissing)) << e.text();
  EXPECT_EQ(e.text(),
            "FFMPEG_PATH names no executable file: FFmpeg missing; install the Zederez media "
            "dependencies or configure FFMPEG_PATH");
  // The count is still the one from the first start, and the earlier server is no longer running
  // either.
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_FALSE(lm_->running());
}

TEST_F(LocalRuntimeTest, TheDeviceChooserDecidesTheOffloadArguments) {
  prepare();
  std::string seenProgram, seenBackend;
  // The chooser receives the full path of the installed program and the backend of the profile;
  // the name it returns goes unchanged into the command line.
  lm_->setDeviceChooser([&](const core::Context&, const std::string& program,
                            const std::string& backend) -> core::Result<std::string> {
    seenProgram = program;
    seenBackend = backend;
    return std::string("Vulkan0");
  });
  ASSERT_TRUE(start(profile("metal")).ok());
  EXPECT_EQ(seenProgram, lm_->dir() + "/runtime-b11960-linux-amd64-cpu/build/bin/llama-server");
  EXPECT_EQ(seenBackend, "metal");
  auto runs = launches();
  ASSERT_EQ(runs.size(), 1u);
  // The device arguments are the last six, so the rest of the command line need not be repeated
  // here.
  const std::vector<std::string> tail(runs[0].end() - 6, runs[0].end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--device", "Vulkan0", "--n-gpu-layers", "99",
                                            "--mmproj-device", "Vulkan0"}));
  // The future is taken while the server runs and stays usable after stop, although the instance
  // then no longer offers one.
  auto end = lm_->processEnd();
  ASSERT_TRUE(end.valid());
  EXPECT_EQ(end.wait_for(0s), std::future_status::timeout);
  {
    // stop needs runtimeMu held by the caller, just like start. It returns only after the process
    // has ended, which is why a wait of 0 s below finds the future ready.
    std::unique_lock lock(lm_->runtimeMu());
    lm_->stop();
  }
  EXPECT_EQ(end.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(lm_->processEnd().valid());

  const core::Error refused = core::Error::New("no such device");
  lm_->setDeviceChooser([&](const core::Context&, const std::string&,
                            const std::string&) -> core::Result<std::string> { return refused; });
  // An error from the chooser reaches the caller and ends the start before a launch: no key file
  // is left and the count stays at 1.
  EXPECT_TRUE(core::is(start(profile()), refused));
  EXPECT_FALSE(core::exists(lm_->dir() + "/runtime-key"));
  EXPECT_EQ(launches().size(), 1u);
}

TEST_F(LocalRuntimeTest, InstallingOverAVerifiedRuntimeDownloadsNothing) {
  prepare();
  // Other tests have already fetched the archive from the shared server, so only the difference
  // counts.
  const size_t before = world->requestsFor(kArchivePath);
  ASSERT_TRUE(lm_->installRuntimeProgress(core::Context::background(), "cpu").ok());
  EXPECT_EQ(world->requestsFor(kArchivePath), before);
}

TEST_F(LocalRuntimeTest, ChangedFilesAreReportedAsFilesChanged) {
  prepare();
  const std::string model = profile().Model;
  std::string bytes = readAll(model);
  // Flipping one bit keeps the size, so only the hash can reveal the change. Doing it a second
  // time restores the original byte.
  bytes[10] ^= 1;
  writeAll(model, bytes);
  core::Error e = start(profile());
  EXPECT_EQ(localErrorCode(e), "files_changed") << e.text();
  EXPECT_TRUE(core::is(e, kModelChecksumMismatch));
  bytes[10] ^= 1;
  writeAll(model, bytes);

  // The integrity list still holds the hash of the original library. The model has been restored
  // before this, so the error can only come from the runtime.
  const std::string lib = lm_->dir() + "/runtime-b11960-linux-amd64-cpu/build/bin/libllama.so";
  writeAll(lib, "other library");
  e = start(profile());
  EXPECT_EQ(localErrorCode(e), "files_changed") << e.text();
  EXPECT_TRUE(core::is(e, kRuntimeIntegrityFailure));
  // Both changes were found before any process was started.
  EXPECT_TRUE(launches().empty());

  localProfile unknown = profile();
  // The library is still altered here, yet the unknown id is what gets reported, so the id is
  // checked before the runtime's files.
  unknown.ID = "other-model";
  EXPECT_TRUE(core::is(start(unknown), kUnknownLocalModel));
}

TEST_F(LocalRuntimeTest, AServerReportingAnotherModelIsRefusedAfterThreeLaunches) {
  prepare();
  // Written after prepare and before start. The fake becomes healthy but names another model file,
  // so start must not take it for its own server.
  writeAll(data_.file("fake.json"), R"({"modelPath": "/somewhere/else.gguf"})");
  core::Error e = start(profile());
  EXPECT_TRUE(core::is(e, kLocalRuntimeStopped)) << e.text();
  EXPECT_EQ(launches().size(), 3u);
  EXPECT_FALSE(lm_->running());
  // After the last attempt nothing points at a server any more: the endpoint is empty and the key
  // file is removed.
  EXPECT_EQ(lm_->endpoint(), "");
  EXPECT_FALSE(core::exists(lm_->dir() + "/runtime-key"));
}

TEST_F(LocalRuntimeTest, AServerThatExitsWhileLoadingIsLaunchedThreeTimes) {
  prepare();
  // Loading would take 600 seconds, but the process ends after 300 ms, so it never becomes healthy
  // and each attempt ends with its exit.
  writeAll(data_.file("fake.json"), R"({"loadDelayMs": 600000, "exitAfterMs": 300})");
  core::Error e = start(profile());
  EXPECT_TRUE(core::is(e, kLocalRuntimeStopped)) << e.text();
  EXPECT_EQ(launches().size(), 3u);
  EXPECT_FALSE(lm_->running());
}

TEST_F(LocalRuntimeTest, CancellingTheHealthProbeStopsTheHalfStartedProcess) {
  prepare();
  writeAll(data_.file("fake.json"), R"({"loadDelayMs": 600000})");
  // The limit runs on the real clock: long enough for one launch, far shorter than the loading
  // time. One launch in the log shows that an expired deadline is not followed by another attempt.
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 1500ms);
  core::Error e = start(profile(), ctx);
  EXPECT_TRUE(core::is(e, core::kDeadlineExceeded)) << e.text();
  auto runs = launches();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(lm_->running());
  // Index 7 is the value after "--port". It is read from the log because the start failed and the
  // instance reports no running server.
  const int port = std::stoi(runs[0][7]);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection shows that nothing listens on the port any more, which running() alone
  // would not prove.
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Process ids of running processes whose command line holds `needle`.
std::vector<pid_t> processesWith(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // In /proc only the directories named by digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The arguments are separated by zero bytes, so the needle has to lie within one argument. If
    // the process ends in between, the file cannot be read, the string stays empty and the process
    // is passed over.
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(needle) == std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string statLine;
    std::getline(stat, statLine);
    // The program's name stands in parentheses and may itself contain one, so the last ")" is the
    // one that counts. In "42 (a) b) Z 1" it is at index 8 and the state letter at index 10.
    const size_t close = statLine.rfind(')');
    if (close != std::string::npos && close + 2 < statLine.size() && statLine[close + 2] == 'Z') {
      continue;  // exited, not yet reaped
    }
    out.push_back(std::stoi(name));
  }
  return out;
}

// The server outlives the task that started it, but not the Zederez: a kill -9 of the process
// that runs it takes the server along within a second.
TEST_F(LocalRuntimeTest, TheServerDiesWithItsZederezEvenAfterKillNine) {
  prepare();
  const std::string model = profile().Model;  // unique to this test's data directory

  // The thread that starts the server ends at once. The server must still run 300 ms later, so its
  // life must not depend on that thread.
  std::thread starter([&] { ASSERT_TRUE(start(profile()).ok()); });
  starter.join();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(lm_->running()) << "ended with the task that started it";
  ASSERT_TRUE(get("/health", lm_->key()).ok());
  // The server is stopped first, so any process found later with this model path belongs to the
  // holder.
  closeZederezLocalModels(data_.path());
  ASSERT_TRUE(processesWith(model).empty());

  // A Zederez of its own (a child of this test) starts the server and is then killed.
  core::ProcessSpec spec{.argv = {MODEL_HOLDER, data_.path()}};
  spec.stdoutMode = core::Stdio::Pipe;
  auto [holderCtx, stopHolder] = core::withCancel(core::Context::background());
  auto holder = core::Process::start(holderCtx, spec);
  ASSERT_TRUE(holder.ok()) << holder.error().text();
  std::string line;
  char c = 0;
  while (line.size() < 64 && ::read(holder->stdoutFd(), &c, 1) == 1 && c != '\n') line += c;
  // Looked up only after the holder's line has arrived or its output has ended, so a server it
  // started is already in the list.
  std::vector<pid_t> servers = processesWith(model);
  // Declared before the assertions, because a failing ASSERT leaves the test at once and would
  // leave processes behind. It refers to the list itself, so clearing that list later means
  // nothing is killed.
  struct Reap {
    std::vector<pid_t>& servers;
    core::Cancel& stopHolder;
    ~Reap() {
      for (pid_t pid : servers) ::kill(pid, SIGKILL);  // only when the test failed
      stopHolder();
    }
  } reap{servers, stopHolder};
  ASSERT_EQ(line, "ready 1");
  ASSERT_EQ(servers.size(), 1u);

  ASSERT_EQ(::kill(holder->pid(), SIGKILL), 0);
  // Waiting until the holder is gone makes the second that follows count from its actual end.
  holder->wait();
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (!processesWith(model).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(processesWith(model).empty()) << "the model server outlived its Zederez";
  // The servers have ended and their process ids may be given to other programs, so the destructor
  // must not send signals to them.
  if (processesWith(model).empty()) servers.clear();
}

TEST_F(LocalRuntimeTest, AResourceCopyIsUsedInsteadOfDownloadingAndKept) {
  test::TempDir resources;
  // The copy has the same file name as the last part of the archive's address in the catalog.
  const std::string copy = resources.file("llama-b11960-bin-ubuntu-x64.tar.gz");
  writeAll(copy, world->archive);
  setLocalResourceDirsForTest({resources.path()});
  const size_t before = world->requestsFor(kArchivePath);
  core::Error e = lm_->installRuntimeProgress(core::Context::background(), "cpu");
  // Reset before the first assertion, since the setting would otherwise reach later tests and name
  // a directory that is already deleted.
  setLocalResourceDirsForTest({});
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(world->requestsFor(kArchivePath), before);
  // The copy belongs to the resources and must survive, whereas a downloaded archive is removed
  // after the install.
  EXPECT_EQ(readAll(copy), world->archive);
  auto program = lm_->verifyRuntime(core::Context::background(),
                                    lm_->dir() + "/runtime-b11960-linux-amd64-cpu");
  ASSERT_TRUE(program.ok()) << program.error().text();
  EXPECT_EQ(core::baseName(*program), "llama-server");
}

TEST_F(LocalRuntimeTest, AFailedInstallLeavesNothingBehind) {
  world->archiveMissing = true;
  core::Error e = lm_->installRuntimeProgress(core::Context::background(), "cpu");
  // The server's 404 for the archive arrives at the caller as kDownloadUnavailable.
  EXPECT_TRUE(core::is(e, kDownloadUnavailable)) << e.text();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(lm_->dir())) {
    left.push_back(entry.path().filename());
  }
  // Only the downloads directory may remain: neither a runtime directory nor a temporary install
  // directory.
  EXPECT_EQ(left, (std::vector<std::string>{"downloads"}));
}

}  // namespace
}  // namespace zederez::models

namespace zederez::models {
namespace {

// The fake model server on its own: what later inference code relies on.
class FakeModelServerTest : public ::testing::Test {
 protected:
  // The variable for the argument log is removed because the other fixture may have left it
  // pointing into a directory that no longer exists.
  void SetUp() override {
    ::setenv("ZEDEREZ_FAKE_LLAMA_CONFIG", dir_.file("fake.json").c_str(), 1);
    ::unsetenv("ZEDEREZ_FAKE_LLAMA_ARGV");
    // The file ends with a newline, but the tests send the key without it, so the server has to
    // strip it.
    writeAll(dir_.file("key"), "s3cret-key\n");
  }
  void TearDown() override {
    if (proc_) proc_->kill();
  }
  // Starts the fake with the runtime's command line and waits until /health answers 200.
  void launch(const std::string& config) {
    // The settings have to be on disk before the process starts.
    writeAll(dir_.file("fake.json"), config);
    port_ = test::freePort();
    // The real rules build the command line, so a switch added there that the fake does not know
    // shows up here. The model paths need not exist.
    localLaunch plan{.model = "/models/m.gguf",
                     .projector = "/models/p.gguf",
                     .port = port_,
                     .keyFile = dir_.file("key"),
                     .contextSize = 16384,
                     .processors = 4,
                     .videoDir = "/usr/bin",
                     .modelID = kLocalModelID,
                     .device = "CUDA0"};
    core::ProcessSpec spec;
    spec.argv = {FAKE_LLAMA_SERVER};
    for (auto& a : localRuntimeArgs(plan)) spec.argv.push_back(a);
    auto p = core::Process::start(core::Context::background(), spec);
    ASSERT_TRUE(p.ok()) << p.error().text();
    proc_.emplace(std::move(p).value());
    // Allows 400 pauses of 25 ms, about ten seconds. A connection refused before the server
    // listens is simply tried again.
    for (int i = 0; i < 400; ++i) {
      auto r = call("GET", "/health", "", "");
      if (r.ok() && r->status == 200) return;
      // Remembers whether the loading phase was ever visible, so a test can tell a delayed start
      // from an immediate one.
      if (r.ok()) sawLoading_ = sawLoading_ || r->status == 503;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "fake model server never became healthy";
  }
  core::Result<core::HttpResponse> call(const std::string& method, const std::string& path,
                                        const std::string& key, const std::string& body) {
    core::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    // An empty key sends no Authorization header at all, which is how /health is asked.
    if (!key.empty()) req.headers.push_back({"Authorization", "Bearer " + key});
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = body;
    req.timeout = 10s;
    return core::httpDo(core::Context::background(), req);
  }
  nlohmann::json complete(const nlohmann::json& body) {
    auto r = call("POST", "/v1/chat/completions", "s3cret-key", body.dump());
    EXPECT_TRUE(r.ok());
    // ASSERT cannot be used in a function that returns a value, so a failed call is recorded above
    // and a null JSON value returned instead of reading a missing response.
    if (!r.ok()) return {};
    EXPECT_EQ(r->status, 200);
    return nlohmann::json::parse(r->body);
  }

  test::TempDir dir_{"zederez-fake-llama"};
  std::optional<core::Process> proc_;
  int port_ = 0;
  bool sawLoading_ = false;
};

TEST_F(FakeModelServerTest, AnswersWithTheKeyFromItsKeyFile) {
  // The delay is much longer than the pause of 25 ms between probes, so at least one of them
  // should meet the 503.
  launch(R"({"loadDelayMs": 300})");
  EXPECT_TRUE(sawLoading_);
  auto props = call("GET", "/props", "s3cret-key", "");
  ASSERT_TRUE(props.ok());
  EXPECT_EQ(nlohmann::json::parse(props->body).value("model_path", ""), "/models/m.gguf");
  auto refused = call("POST", "/v1/chat/completions", "wrong", "{}");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 401);

  // A JSON schema gets a reply valid against it.
  nlohmann::json schema = {
      {"type", "object"},
      {"properties",
       {{"camera", {{"type", "string"}, {"enum", {"front", "back"}}}},
        {"count", {{"type", "integer"}, {"minimum", 2}}},
        {"labels", {{"type", "array"}, {"minItems", 2}, {"items", {{"type", "string"}}}}},
        {"alert", {{"type", "boolean"}}}}},
      {"required", {"camera", "count", "labels", "alert"}},
      {"additionalProperties", false}};
  auto reply = complete(
      {{"messages", {{{"role", "user"}, {"content", "look"}}}},
       {"response_format",
        {{"type", "json_schema"}, {"json_schema", {{"name", "decision"}, {"schema", schema}}}}}});
  ASSERT_EQ(reply["choices"].size(), 1u);
  EXPECT_EQ(reply["choices"][0]["finish_reason"], "stop");
  // The content is a string that itself holds JSON, so it has to be parsed a second time.
  auto content =
      nlohmann::json::parse(reply["choices"][0]["message"]["content"].get<std::string>());
  // The reply uses the simplest values that the schema allows: the first entry of the enum, the
  // minimum 2, two labels for minItems 2, and false.
  EXPECT_EQ(content["camera"], "front");
  EXPECT_EQ(content["count"], 2);
  EXPECT_EQ(content["labels"].size(), 2u);
  EXPECT_EQ(content["alert"], false);
  EXPECT_EQ(content.size(), 4u);
}

TEST_F(FakeModelServerTest, ScenarioRepliesReasoningAndTruncation) {
  writeAll(dir_.file("scenario.json"),
           R"([{"contains": "anyone at the door", "reply": "Nobody is there."}])");
  launch(R"({"think": "checking the porch", "mode": "length", "scenarioFile": ")" +
         dir_.file("scenario.json") + R"("})");
  // The user's content is a list of parts. The scenario's text only has to occur within the text
  // part; the image beside it does not disturb the match.
  auto reply = complete({{"messages",
                          {{{"role", "system"}, {"content", "You watch cameras."}},
                           {{"role", "user"},
                            {"content",
                             {{{"type", "text"}, {"text", "Is anyone at the door?"}},
                              {{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}}}}}}}});
  EXPECT_EQ(reply["choices"][0]["finish_reason"], "length");
  // The reply has 16 characters and "Nobody i" is its first 8. The think text stands in front of
  // it uncut, so code that reads replies must cope with a cut after the closing tag.
  EXPECT_EQ(reply["choices"][0]["message"]["content"], "<think>checking the porch</think>Nobody i");
}

TEST_F(FakeModelServerTest, CrashModeEndsTheProcess) {
  // The crash waits for a completion request: /health must answer 200 first, or launch would fail.
  launch(R"({"mode": "crash"})");
  EXPECT_FALSE(call("POST", "/v1/chat/completions", "s3cret-key", "{}").ok());
  // The broken connection alone could have other causes; the exit code shows that the process
  // itself ended with an error.
  core::ExitStatus st = proc_->wait();
  EXPECT_NE(st.code, 0);
}

TEST_F(FakeModelServerTest, ListsConfiguredDevicesAndRefusesUnknownSwitches) {
  // launch is not used here, because both runs end by themselves and never answer /health.
  writeAll(dir_.file("fake.json"),
           R"x({"devices": ["CUDA0: NVIDIA GeForce RTX 4070 (8192 MiB, 7800 MiB free)"]})x");
  core::ProcessSpec spec;
  spec.argv = {FAKE_LLAMA_SERVER, "--list-devices"};
  spec.stdoutMode = core::Stdio::Pipe;
  auto out = core::runCapture(core::Context::background(), spec, 4096);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->status.ok());
  EXPECT_EQ(out->out, "CUDA0: NVIDIA GeForce RTX 4070 (8192 MiB, 7800 MiB free)\n");

  spec.argv = {FAKE_LLAMA_SERVER, "-m", "/m", "--no-such-switch"};
  // The second run reports on the error stream, which has to be piped to be captured. The unknown
  // switch must be named there, so a mismatch with the runtime's arguments is easy to find.
  spec.stderrMode = core::Stdio::Pipe;
  out = core::runCapture(core::Context::background(), spec, 4096);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status.code, 1);
  EXPECT_NE(out->err.find("--no-such-switch"), std::string::npos);
}

}  // namespace
}  // namespace zederez::models
