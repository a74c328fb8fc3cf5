// The command handlers: camera look-up, "test", "configure" from an envelope sealed the way the
// workspace seals it, ONVIF fall-backs, staging with restore on a failed save, "discover" and the
// error codes the workspace receives.
#include "commands/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_runner.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/text.h"
#include "devcloud/crypto.h"
#include "diagnostics/diagnostics.h"
#include "link/link_fixtures.h"
#include "link/source_configuration.h"
#include "link/vault.h"
#include "media/fake_ffmpeg.h"
#include "media/fake_v4l2.h"
#include "media/live_view.h"
#include "media/local_camera.h"
#include "media/media.h"
#include "media/snapshot.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace zederez::commands {
using namespace zederez::link;
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A media manager with scripted frames: the newest frame of each camera, and which sources give
// an editor frame (any other source fails with the camera-unavailable error).
class FakeMedia final : public CommandMedia {
 public:
  std::map<std::string, std::pair<std::string, core::WallTime>> frames;
  std::map<std::string, core::Error> editorErrors;  // by source; absent: a frame
  std::set<std::string> devices;                    // capture-device sources that exist

  std::vector<std::string> editorCalls() {
    std::lock_guard lock(mu_);
    return editorCalls_;
  }

  std::pair<std::string, core::WallTime> FrameAfter(const std::string& id,
                                                    core::WallTime after) override {
    auto it = frames.find(id);
    if (it == frames.end() || it->second.second <= after) return {"", {}};
    return it->second;
  }
  core::Result<std::string> EditorFrame(const core::Context& ctx,
                                        const std::string& source) override {
    {
      std::lock_guard lock(mu_);
      editorCalls_.push_back(source);
    }
    ZCHECK(ctx.err());
    if (auto it = editorErrors.find(source); it != editorErrors.end()) return it->second;
    return std::string("\xFF\xD8jpeg\xFF\xD9");
  }
  core::Result<std::vector<std::string>> localCameraInput(const core::Context&,
                                                          const std::string& source) override {
    if (!devices.count(source)) return diagnostics::kLocalCameraUnavailable;
    return std::vector<std::string>{"-f", "v4l2", "-i", "/dev/video0"};
  }
  core::Result<std::string> View(const core::Context&, const std::string& id,
                                 const std::string&) override {
    return json{{"answer", "sdp-for-" + id}}.dump();
  }
  core::Result<std::string> frameAnswer(const core::Context&, const std::string&,
                                        const std::string&) override {
    return std::string(R"({"sdp":"answer"})");
  }
  core::Result<std::vector<LocalCamera>> LocalCameras(const core::Context&) override {
    return std::vector<LocalCamera>{};
  }

 private:
  std::mutex mu_;
  std::vector<std::string> editorCalls_;  // guarded by mu_
};

Record<Camera> camera(const std::string& id, const std::string& sourceConfigId = "") {
  Record<Camera> c;
  c.id = id;
  c.revision = 1;
  c.data.enabled = true;
  c.data.sourceConfigId = sourceConfigId;
  return c;
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { openVault({}); }

  void openVault(const std::map<std::string, std::string>& cameras) {
    vault_.reset();
    ASSERT_NO_FATAL_FAILURE(
        test::writeVaultFile(dir_.path(), keys_.sealer, "cred", "zid", cameras));
    auto v = Vault::Open(dir_.path(), keys_.sealer);
    ASSERT_TRUE(v.ok()) << v.error().text();
    vault_ = *v;
    auto pub = vault_->PublicKey();
    ASSERT_TRUE(pub.ok());
    publicKey_ = *pub;
  }

  std::map<std::string, std::string> vaultCameras() {
    return vault_->withData([](Config& c) { return c.cameras; });
  }

  // The envelope the workspace makes for this Zederez from a secret.
  json envelope(const json& secret) const {
    auto sealed = devcloud::sealEnvelope(publicKey_, secret.dump());
    EXPECT_TRUE(sealed.ok());
    if (!sealed.ok()) return nullptr;
    return json{{"key", sealed->key}, {"iv", sealed->iv}, {"data", sealed->data}};
  }

  core::Result<std::string> run(const std::string& type, const json& payload,
                                const std::string& id = "cmd-1") {
    Record<Command> cmd;
    cmd.id = id;
    cmd.data.type = type;
    cmd.data.payload.text = payload.dump();
    cmd.data.expires = core::unixMillis(clock_.now()) + 120'000;
    CommandEnvironment env{nullptr, vault_.get(), dir_.path(), &sync_};
    return execute(ctx_, cmd, env, tools_);
  }

  static json parsed(const core::Result<std::string>& r) {
    return r.ok() ? json::parse(*r, nullptr, false) : json();
  }

  core::FakeClock clock_;
  core::Context ctx_ = core::Context::background(clock_);
  test::TestKeys keys_;
  test::TempDir dir_{"zederez-commands"};
  std::shared_ptr<Vault> vault_;
  std::string publicKey_;
  FakeMedia media_;
  CommandTools tools_ = defaultCommandTools(&media_, false);
  Sync sync_;
};

TEST_F(CommandsTest, CameraLookUpUsesEditorCamerasOnlyForTestConfigureAndContextFrame) {
  sync_.cameras = {camera("assigned")};
  sync_.editorCameras = {camera("editing")};
  media_.frames["assigned"] = {"jpeg", clock_.now()};
  media_.frames["editing"] = {"jpeg", clock_.now()};
  struct Case {
    std::string type, cameraId;
    bool found;
  };
  const std::vector<Case> cases = {
      {"test", "assigned", true}, {"test", "editing", true},          {"view", "assigned", true},
      {"view", "editing", false}, {"context-frame", "editing", true}, {"test", "elsewhere", false},
      {"test", "", false},
  };
  for (const Case& c : cases) {
    auto r = run(c.type, {{"cameraId", c.cameraId}, {"sdp", "offer"}});
    if (c.found) {
      EXPECT_TRUE(r.ok()) << c.type << " " << c.cameraId << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.type << " " << c.cameraId;
      EXPECT_TRUE(core::is(r.error(), kCameraNotAssigned)) << r.error().text();
      EXPECT_EQ(diagnostics::diagnosticCode(r.error()), "zederez_internal");
    }
  }
}

// A sync listing a command whose payload nests 60,000 levels: the command is kept and fails here,
// so its acknowledgement carries an error.
TEST_F(CommandsTest, ACommandWhosePayloadNestedTooDeeplyFails) {
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  auto sync = link::decodeSync(
      R"({"protocolVersion":3,"commands":[{"id":"c1","data":{"type":"test","payload":{"cameraId":"cam","x":)" +
      deep + "}}}]}");
  ASSERT_TRUE(sync.ok()) << sync.error().text();
  ASSERT_EQ(sync->commands.size(), 1u);
  sync_.cameras = {camera("cam")};
  CommandEnvironment env{nullptr, vault_.get(), dir_.path(), &sync_};
  auto r = execute(ctx_, sync->commands[0], env, tools_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid command payload");
}

TEST_F(CommandsTest, TestReportsTheNewestFrame) {
  test::ScopedEnv tz("TZ", "UTC");
  tzset();
  sync_.cameras = {camera("fresh"), camera("stale"), camera("dark")};
  const core::WallTime recent = clock_.now() - 2s;
  const core::WallTime old = clock_.now() - 6s;
  media_.frames["fresh"] = {std::string(1234, 'j'), recent};
  media_.frames["stale"] = {std::string(99, 'j'), old};

  EXPECT_EQ(
      parsed(run("test", {{"cameraId", "fresh"}})),
      (json{{"receiving", true}, {"lastFrame", core::localRFC3339(recent)}, {"bytes", 1234}}));
  EXPECT_EQ(parsed(run("test", {{"cameraId", "stale"}})),
            (json{{"receiving", false}, {"lastFrame", core::localRFC3339(old)}, {"bytes", 99}}));
  EXPECT_EQ(parsed(run("test", {{"cameraId", "dark"}})),
            (json{{"receiving", false}, {"lastFrame", "0001-01-01T00:00:00Z"}, {"bytes", 0}}));
}

TEST_F(CommandsTest, LocalTimesCarryTheLocalOffset) {
  test::ScopedEnv tz("TZ", "<+0230>-2:30");
  tzset();
  const core::WallTime t = core::fromUnixMillis(1767225600120);  // 2026-01-01T00:00:00.12Z
  EXPECT_EQ(core::localRFC3339(t), "2026-01-01T02:30:00.12+02:30");
  EXPECT_EQ(core::localRFC3339(core::WallTime{}), "0001-01-01T00:00:00Z");
}

TEST_F(CommandsTest, ConfigureStagesAnMJPEGCameraFromItsEnvelope) {
  sync_.editorCameras = {camera("cam1")};
  const json payload = {{"cameraId", "cam1"},
                        {"source", "rtsp"},
                        {"envelope", envelope({{"url", "http://10.1.2.3:8080/video"},
                                               {"username", "admin"},
                                               {"password", "p@ss"}})}};
  auto r = run("configure", payload, "cmd-7");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, R"({"configured":true,"commandId":"cmd-7"})");

  const std::string want = "http://admin:p%40ss@10.1.2.3:8080/video";
  EXPECT_TRUE(media_.editorCalls() == std::vector<std::string>{want})
      << "the new source must deliver a frame before it is staged";
  EXPECT_TRUE(vaultCameras() ==
              (std::map<std::string, std::string>{{"prepared:cam1:cmd-7", want}}));

  // Staged on disk, and in force once the workspace selects it.
  auto reopened = Vault::Open(dir_.path(), keys_.sealer);
  ASSERT_TRUE(reopened.ok());
  EXPECT_TRUE(configuredSource(**reopened, camera("cam1", "cmd-7")) == want);
  EXPECT_TRUE(configuredSource(**reopened, camera("cam1")).empty());
}

TEST_F(CommandsTest, FailedConfigureStagesNothing) {
  sync_.cameras = {camera("cam1"), camera("other", "c0")};
  const std::string device = "device-camera:" + std::string(64, 'a');
  openVault({{"prepared:other:c0", device}});
  media_.devices = {device, "device-camera:" + std::string(64, 'b')};
  media_.editorErrors["http://admin:wrong@10.1.2.3/video"] = diagnostics::kCameraCredentials;
  const auto before = vaultCameras();

  struct Case {
    const char* name;
    json secret;
    std::string source;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"wrong password",
       {{"url", "http://10.1.2.3/video"}, {"username", "admin"}, {"password", "wrong"}},
       "rtsp",
       "camera_credentials"},
      {"device with source rtsp",
       {{"localDeviceId", std::string(64, 'b')}},
       "rtsp",
       "local_camera_unavailable"},
      {"address with source device",
       {{"url", "rtsp://10.1.2.3/live"}},
       "device",
       "local_camera_unavailable"},
      {"missing device",
       {{"localDeviceId", std::string(64, 'c')}},
       "device",
       "local_camera_unavailable"},
      {"device used by another camera",
       {{"localDeviceId", std::string(64, 'a')}},
       "device",
       "local_camera_unavailable"},
      {"not a camera address", {{"url", "ftp://10.1.2.3/x"}}, "rtsp", "camera_address"},
      {"address with a line break", {{"url", "rtsp://10.1.2.3/a\nb"}}, "rtsp", "camera_address"},
  };
  for (const Case& c : cases) {
    auto r = run("configure",
                 {{"cameraId", "cam1"}, {"source", c.source}, {"envelope", envelope(c.secret)}});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(diagnostics::diagnosticCode(r.error()), c.code) << c.name;
    EXPECT_TRUE(vaultCameras() == before) << c.name;
  }

  // An envelope that cannot be opened.
  json tampered = envelope({{"url", "rtsp://10.1.2.3/live"}});
  tampered["iv"] = "AAAA";
  auto r = run("configure", {{"cameraId", "cam1"}, {"source", "rtsp"}, {"envelope", tampered}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid envelope nonce");
  EXPECT_TRUE(vaultCameras() == before);
}

TEST_F(CommandsTest, ConfigureOfAFreeCaptureDeviceStagesIt) {
  sync_.cameras = {camera("cam1")};
  const std::string device = "device-camera:" + std::string(64, 'd');
  media_.devices = {device};
  auto r = run("configure", {{"cameraId", "cam1"},
                             {"source", "device"},
                             {"envelope", envelope({{"localDeviceId", std::string(64, 'd')}})}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(vaultCameras() ==
              (std::map<std::string, std::string>{{"prepared:cam1:cmd-1", device}}));
}

TEST_F(CommandsTest, EditorRecordOfACameraWinsOverItsAssignedRecord) {
  // The editor's record selects a staged source equal to the new one: no new frame is needed.
  const std::string src = "rtsp://10.0.0.9/live";
  openVault({{"prepared:cam1:s1", src}});
  sync_.cameras = {camera("cam1")};
  sync_.editorCameras = {camera("cam1", "s1")};
  auto r = run("configure",
               {{"cameraId", "cam1"}, {"source", "rtsp"}, {"envelope", envelope({{"url", src}})}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(media_.editorCalls().empty());
  EXPECT_EQ(vaultCameras().at("prepared:cam1:cmd-1"), src);
}

TEST_F(CommandsTest, ONVIFProfileFallsBackToTheOriginalOne) {
  sync_.cameras = {camera("cam1")};
  const std::string sub = "rtsp://10.0.0.7/sub";
  const std::string main = "rtsp://10.0.0.7/main";
  struct Case {
    const char* name;
    std::string profile;
    bool efficientResolves;
    bool efficientShowsImage;
    std::vector<std::string> wantChoices;
    std::string wantStaged;  // "" = the command fails
  };
  const std::vector<Case> cases = {
      {"efficient works", "efficient", true, true, {"efficient"}, "rtsp://u:pw@10.0.0.7/sub"},
      {"efficient shows no image",
       "efficient",
       true,
       false,
       {"efficient", "original"},
       "rtsp://u:pw@10.0.0.7/main"},
      {"efficient not resolved",
       "efficient",
       false,
       true,
       {"efficient", "original"},
       "rtsp://u:pw@10.0.0.7/main"},
      {"original not resolved", "original", false, true, {"original"}, ""},
  };
  for (const Case& c : cases) {
    openVault({});
    std::vector<std::string> choices;
    tools_.resolveONVIF = [&](const core::Context&, const std::string& service,
                              const std::string& user, const std::string& password,
                              const std::string& choice) -> core::Result<std::string> {
      EXPECT_EQ(service, "http://10.0.0.7/onvif/device_service");
      EXPECT_TRUE(user == "u" && password == "pw");
      choices.push_back(choice);
      if (choice == "efficient") {
        if (!c.efficientResolves) return core::Error::New("no ONVIF media profile found");
        return sub;
      }
      if (c.profile == "original") return core::Error::New("ONVIF service unreachable");
      return main;
    };
    media_.editorErrors.clear();
    if (!c.efficientShowsImage)
      media_.editorErrors["rtsp://u:pw@10.0.0.7/sub"] = diagnostics::kCameraUnavailable;

    auto r =
        run("configure", {{"cameraId", "cam1"},
                          {"source", "rtsp"},
                          {"envelope", envelope({{"onvif", "http://10.0.0.7/onvif/device_service"},
                                                 {"username", "u"},
                                                 {"password", "pw"},
                                                 {"streamProfile", c.profile}})}});
    EXPECT_EQ(choices, c.wantChoices) << c.name;
    if (c.wantStaged.empty()) {
      EXPECT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(vaultCameras().empty()) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(vaultCameras().at("prepared:cam1:cmd-1"), c.wantStaged) << c.name;
    }
  }
}

TEST_F(CommandsTest, FailedSaveLeavesTheVaultTableAsItWas) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing);
    std::map<std::string, std::string> initial = {{"cam1", "rtsp://10.0.0.1/a"}};
    if (existing) initial["prepared:cam1:cmd-1"] = "rtsp://10.0.0.1/old";
    openVault(initial);
    // A directory in the file's place makes the final rename fail.
    const std::string file = dir_.file("credentials.bin");
    ASSERT_TRUE(core::removeAll(file).ok());
    ASSERT_TRUE(core::makeDirs(file + "/blocked").ok());

    auto r =
        stageCameraSource(ctx_, "cmd-1", camera("cam1"), "rtsp://10.0.0.1/new", media_, *vault_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(diagnostics::diagnosticCode(r.error()), "local_storage");
    EXPECT_TRUE(vaultCameras() == initial);
    ASSERT_TRUE(core::removeAll(file).ok());
  }
}

TEST_F(CommandsTest, StagingNeedsACommandIdAndALiveContext) {
  auto r = stageCameraSource(ctx_, "", camera("cam1"), "rtsp://10.0.0.1/x", media_, *vault_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::is(r.error(), kMissingConfigCommand));

  auto [ended, cancel] = core::withCancel(ctx_);
  cancel();
  r = stageCameraSource(ended, "cmd-1", camera("cam1"), "rtsp://10.0.0.1/x", media_, *vault_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(diagnostics::diagnosticCode(r.error()), "command_cancelled");
  EXPECT_TRUE(vaultCameras().empty());
}

TEST_F(CommandsTest, DiscoverListsTheDevicesFound) {
  tools_.discover = [](const core::Context&) {
    return std::vector<media::Discovered>{
        {"Front Door", "http://10.0.0.7/onvif/device_service", ""},
        {"Studio \xC2\xB7 synthetic RTSP", "127.0.0.1", "mock://studio"}};
  };
  auto r = run("discover", json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r,
            R"({"devices":[{"name":"Front Door","address":"http://10.0.0.7/onvif/device_service"},)"
            R"({"name":"Studio · synthetic RTSP","address":"127.0.0.1","url":"mock://studio"}]})");
}

TEST_F(CommandsTest, DiscoveredNameThatIsNotUTF8IsReplaced) {
  tools_.discover = [](const core::Context&) {
    return std::vector<media::Discovered>{{"Cam\xFF", "http://10.0.0.7/onvif", ""}};
  };
  auto r = run("discover", json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r,
            "{\"devices\":[{\"name\":\"Cam\xEF\xBF\xBD\",\"address\":\"http://10.0.0.7/onvif\"}]}");
}

TEST_F(CommandsTest, ContextFrameCapturesAFreshFrameForAnIdleCamera) {
  sync_.editorCameras = {camera("cam1", "cmd-0")};
  openVault({{"prepared:cam1:cmd-0", "rtsp://10.0.0.5/live"}});
  auto r = run("context-frame", {{"cameraId", "cam1"}, {"sdp", "offer"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(parsed(r),
            (json{{"sdp", "answer"}, {"capturedAt", core::formatRFC3339(clock_.now())}}));
  EXPECT_TRUE(media_.editorCalls() == std::vector<std::string>{"rtsp://10.0.0.5/live"});
}

TEST_F(CommandsTest, CommandsOfMissingMediaFunctionsFailWithACode) {
  sync_.cameras = {camera("cam1")};
  // The media manager of this build, which has no live view, WebRTC frames or device listing.
  media::Media realMedia(media::MediaOptions{});
  MediaCommands unbuilt(realMedia);
  tools_.media = &unbuilt;
  for (const char* type : {"view", "reboot", "chat-connect"}) {
    auto r = run(type, {{"cameraId", "cam1"}, {"sdp", "offer"}});
    ASSERT_FALSE(r.ok()) << type;
    EXPECT_EQ(diagnostics::diagnosticCode(r.error()), "zederez_internal") << type;
  }
  // A media manager without capture devices fails the listing with the local-camera code.
  auto devices = run("local-cameras", json::object());
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(diagnostics::diagnosticCode(devices.error()), "local_camera_unavailable");
  auto r = run("reboot", json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::is(r.error(), kUnsupportedCommand));
}

// The handlers over the real media manager with the capture devices of a fake V4L2 layer: the
// listing, and configuring a device camera by the identifier the listing gave.
class DeviceCommandsTest : public CommandsTest {
 protected:
  DeviceCommandsTest() {
    media::MediaOptions o;
    o.ffmpeg = ffmpeg_.path();
    media::attachLocalCameras(o, std::make_shared<media::LocalCameraDevices>(v4l2_.options()));
    realMedia_ = std::make_unique<media::Media>(std::move(o));
    commands_ = std::make_unique<MediaCommands>(*realMedia_);
    tools_.media = commands_.get();
  }
  media::testing::FakeV4L2 v4l2_{{media::testing::captureNode("video0", "HD Pro Webcam C920"),
                                  media::testing::metadataNode("video1", "HD Pro Webcam C920"),
                                  media::testing::captureNode("video2", "USB Camera")}};
  // Like ffmpeg asked for one frame: one JPEG, then the end.
  media::testing::FakeFfmpeg ffmpeg_{"cat \"$DIR/frame.jpg\""};
  std::unique_ptr<media::Media> realMedia_;
  std::unique_ptr<MediaCommands> commands_;
};

TEST_F(DeviceCommandsTest, LocalCamerasListsTheCaptureDevices) {
  auto r = run("local-cameras", json::object());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, R"({"devices":[)"
                R"({"id":"86a58694c6808f8644184443415b314470ae64fed80a7616abf81573b26c1336",)"
                R"("name":"HD Pro Webcam C920"},)"
                R"({"id":")" +
                    core::sha256Hex("USB Camera") + R"(","name":"USB Camera"}]})");
}

TEST_F(DeviceCommandsTest, ConfigureNeedsADeviceThatIsAttached) {
  sync_.cameras = {camera("cam1")};
  const auto before = vaultCameras();
  auto unknown =
      run("configure", {{"cameraId", "cam1"},
                        {"source", "device"},
                        {"envelope", envelope({{"localDeviceId", std::string(64, 'e')}})}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(diagnostics::diagnosticCode(unknown.error()), "local_camera_unavailable");
  EXPECT_TRUE(vaultCameras() == before);
  EXPECT_EQ(ffmpeg_.runs(), 0);

  const std::string id = core::sha256Hex("USB Camera");
  auto r = run("configure", {{"cameraId", "cam1"},
                             {"source", "device"},
                             {"envelope", envelope({{"localDeviceId", id}})}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(vaultCameras().at("prepared:cam1:cmd-1"), "device-camera:" + id);
  // The staged device delivered a frame from its own node first.
  ASSERT_EQ(ffmpeg_.runs(), 1);
  const std::vector<std::string> argv = ffmpeg_.argv(1);
  EXPECT_NE(std::find(argv.begin(), argv.end(), "/dev/video2"), argv.end());
}

// The relay session of a live view outlives the command: it ends with the runner's lifetime that
// the command's context carries, not with the command's own context.
TEST_F(CommandsTest, LiveViewSessionEndsWithTheCommandLifetime) {
  test::TestServer whep([](const test::TestRequest& req) {
    if (req.method == "DELETE") return test::TestResponse{.status = 200};
    return test::TestResponse{
        .status = 201, .headers = {{"Location", "/cam1/whep/s1"}}, .body = "v=0\r\n"};
  });
  sync_.cameras = {camera("cam1")};
  media::Media realMedia(media::MediaOptions{});
  media::LiveViews views(whep.url(), "pw");
  media::FrameSessions frames;
  MediaCommands real(realMedia, &views, &frames);
  tools_.media = &real;

  auto [life, endLife] = core::withCancel(core::Context::background());
  {
    auto [cmdCtx, cmdCancel] = core::withCancel(core::Context::background());
    ctx_ = cmdCtx.withValue<commandLifetimeKey>(life);
    auto r = run("view", {{"cameraId", "cam1"}, {"sdp", "offer"}});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, R"({"sdp":"v=0\r\n","type":"answer"})");
    // An empty picture is refused before any WebRTC work.
    EXPECT_TRUE(
        core::is(frames.frameAnswer(ctx_, life, "", "offer").error(), media::kSnapshotUnavailable));
  }  // the command's own context ends here
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(views.pending(), 1u);
  endLife();
  for (int i = 0; i < 1000 && views.pending() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(views.pending(), 0u);
  // The session leaves the list as its DELETE goes out.
  for (int i = 0; i < 1000 && whep.requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto requests = whep.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].target, "/cam1/whep/s1");
}

}  // namespace
}  // namespace zederez::commands
