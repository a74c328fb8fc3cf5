// Commands end to end: devcloud seals a camera's credentials into a "configure" command, the
// Zederez stages the MJPEG camera (Digest) on a test host, streams it once the workspace selects
// the staged source, and answers "test" with the newest frame. A wrong password fails with the
// credentials code and stages nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/files.h"
#include "core/http.h"
#include "core/process.h"
#include "core/text.h"
#include "link/protected_file.h"
#include "link/vault.h"
#include "media/camera_host.h"
#include "platform/keystore.h"
#include "programs.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace zederez {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A program on the test host that announces "listening ADDR:PORT" first; returns the port.
int startListening(const test::TestHost& host, const core::Context& ctx,
                   std::vector<std::string> argv, std::unique_ptr<core::Process>& out) {
  // Returns 0 after recording a failure, so callers must check the port before using it. Once the
  // program has started, out owns it even if the announcement never arrives.
  core::ProcessSpec spec{.argv = std::move(argv)};
  spec.stdoutMode = core::Stdio::Pipe;
  auto p = host.start(ctx, spec);
  if (!p.ok()) {
    ADD_FAILURE() << p.error().text();
    return 0;
  }
  // Ownership passes to the caller before the wait, so the process and its pipe stay alive while
  // the line is read and after this function returns.
  out = std::make_unique<core::Process>(std::move(*p));
  std::string line;
  auto until = std::chrono::steady_clock::now() + 10s;
  // The line may arrive in pieces, so each pass appends what is there, waiting up to 100 ms, until
  // a newline is seen or ten seconds have gone by.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    test::drainPipe(out->stdoutFd(), line, 100ms);
  }
  const size_t colon = line.find(':', line.find("listening "));
  if (line.rfind("listening ", 0) != 0 || colon == std::string::npos) {
    ADD_FAILURE() << "no listening line: " << line;
    return 0;
  }
  return std::stoi(line.substr(colon + 1));
}

// An RTSP camera on the test host: a relay serving the paths "main" and "third", each fed by an
// ffmpeg test pattern, readable by user admin.
class RTSPCamera {
 public:
  // The ONVIF test writes 8554 into its stream addresses as a literal, so a change here must be
  // made there too.
  static constexpr int kPort = 8554;
  // Brings the camera up in a fixed order: relay, then for each path its registration and its
  // publisher. The password goes unescaped into the YAML file and into the stream addresses, so it
  // must not contain characters that are special in either.
  RTSPCamera(const test::TestHost& host, const core::Context& ctx, const std::string& password) {
    const std::string yml = dir_.file("camera.yml");
    EXPECT_TRUE(
        core::writeFileAtomic(
            yml, "logLevel: error\nrtspAddress: " + host.address() + ":" + std::to_string(kPort) +
                     "\nrtspTransports: [tcp]\napi: yes\napiAddress: 127.0.0.1:9997\n"
                     "webrtcAddress: 127.0.0.1:8889\nwebrtcLocalUDPAddress: :0\n"
                     "webrtcLocalTCPAddress: :0\nwebrtcAdditionalHosts: [127.0.0.1]\npaths: {}\n"
                     "authMethod: internal\nauthInternalUsers:\n"
                     "  - user: api\n    pass: apipw\n    permissions:\n      - action: api\n"
                     "  - user: admin\n    pass: " +
                     password +
                     "\n    permissions:\n      - action: read\n      - action: publish\n")
            .ok());
    auto relay = host.start(ctx, {.argv = {RELAY_BINARY, yml}});
    EXPECT_TRUE(relay.ok());
    if (relay.ok()) relay_ = std::make_unique<core::Process>(std::move(*relay));
    for (const char* path : {"main", "third"}) {
      bool added = false;
      // The relay may not be accepting API calls yet, so registration is tried up to 100 times
      // with a 50 ms pause after each failure.
      for (int i = 0; i < 100 && !added; i++) {
        // The API listens on the loopback address of the test host, so the call has to be made
        // from inside that host.
        host.inside([&] {
          core::HttpRequest req{
              .method = "POST",
              .url = std::string("http://127.0.0.1:9997/v3/config/paths/add/") + path};
          req.headers = {{"Content-Type", "application/json"},
                         {"Authorization", "Basic YXBpOmFwaXB3"}};  // api:apipw
          req.body = R"({"source":"publisher"})";
          auto r = core::httpDo(core::Context::background(), req);
          added = r.ok() && r->status == 200;
        });
        if (!added) (void)core::pause(core::Context::background(), 50ms);
      }
      EXPECT_TRUE(added) << path;
      // The publisher starts after its path is registered, because the relay begins with an empty
      // path list. At 10 frames a second, "-g 5" gives a key frame every half second, so a new
      // reader can start decoding quickly. Both paths carry the same 320x240 picture; the sizes in
      // the ONVIF test come from the device's description, not from this stream.
      auto pub = host.start(ctx, {.argv = {"ffmpeg",
                                           "-hide_banner",
                                           "-loglevel",
                                           "error",
                                           "-re",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "testsrc=size=320x240:rate=10",
                                           "-c:v",
                                           "libx264",
                                           "-preset",
                                           "ultrafast",
                                           "-tune",
                                           "zerolatency",
                                           "-g",
                                           "5",
                                           "-f",
                                           "rtsp",
                                           "-rtsp_transport",
                                           "tcp",
                                           "rtsp://admin:" + password + "@" + host.address() + ":" +
                                               std::to_string(kPort) + "/" + path}});
      EXPECT_TRUE(pub.ok());
      if (pub.ok()) publishers_.push_back(std::make_unique<core::Process>(std::move(*pub)));
    }
  }

 private:
  // Declared first and therefore destroyed last: the relay's configuration file outlives the
  // process objects below.
  test::TempDir dir_{"zederez-rtsp-camera"};
  std::unique_ptr<core::Process> relay_;
  std::vector<std::unique_ptr<core::Process>> publishers_;
};

// Shared set-up for the command tests: a devcloud, a temporary directory for the program's data
// and keys, and the program itself. A test normally calls startPaired(), then putCamera(), then
// runCommand(). The vault may be read only after stop().
class CommandsEndToEnd : public ::testing::Test {
 protected:
  core::ProcessSpec zederez() const {
    core::ProcessSpec spec{.argv = {ZEDEREZ_BINARY, "-env", "zederez.env", "-data", "D"}};
    spec.dir = dir_.path();
    // mock_ is read here, so a test that wants the camera mock must set it before startPaired().
    // The key directory is the one stagedSources() opens later, which lets it unseal what the
    // program stored.
    spec.env = test::userEnv({{"ZEDEREZ_KEYSTORE_DIR", dir_.file("keys")},
                              {"MEDIAMTX_PATH", RELAY_BINARY},
                              {"CAMERAS_MOCK", mock_ ? "true" : "false"}});
    spec.stdoutMode = core::Stdio::Pipe;
    spec.stderrMode = core::Stdio::Pipe;
    return spec;
  }

  // Starts the Zederez and pairs it; it keeps running until the test ends.
  void startPaired() {
    // The file names the devcloud's origin and must be in place before the program starts, since
    // it is passed on the command line.
    ASSERT_TRUE(
        core::writeFileAtomic(dir_.file("zederez.env"), "API_ORIGIN=" + cloud_.origin() + "\n")
            .ok());
    auto proc = core::Process::start(ctx_, zederez());
    ASSERT_TRUE(proc.ok()) << proc.error().text();
    proc_ = std::make_unique<core::Process>(std::move(*proc));
    const std::string pairing = dir_.file("D/pairing.json");
    // The assertions in this helper end only the helper, not the test. That is why callers wrap it
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(test::eventually([&] { return core::exists(pairing); }, 30s)) << "no pairing.json";
    auto file = core::readFile(pairing);
    ASSERT_TRUE(file.ok());
    const std::string code = json::parse(*file, nullptr, false).value("code", "");
    ASSERT_FALSE(code.empty());
    cloud_.control("POST", "/control/pairings/" + code + "/confirm");
    // Confirming the code is not enough. The first status report shows that the program has paired
    // and reached the devcloud, so commands posted afterwards have a receiver.
    ASSERT_TRUE(test::eventually(
        [&] {
          json s = cloud_.control("GET", "/control/state");
          return s.is_object() && s["lastStatusReport"].is_object();
        },
        30s))
        << "the Zederez did not sync: " << stderrSoFar();
  }

  std::string stderrSoFar() {
    // Appends to stderr_ on each call, so a later failure message also contains the output read
    // earlier.
    if (proc_) test::drainPipe(proc_->stderrFd(), stderr_, 50ms);
    return stderr_;
  }

  // An empty sourceConfigId leaves the camera assigned without a staged source. Passing the id of
  // a successful "configure" command selects the source that command staged.
  void putCamera(const std::string& sourceConfigId) {
    json data = {{"enabled", true},
                 {"source", "rtsp"},
                 {"name", "Door"},
                 {"sourceConfigId", sourceConfigId},
                 {"observation", {{"durationSeconds", 20}, {"fps", 2}, {"maxEdge", 640}}}};
    cloud_.control("PUT", "/control/cameras",
                   json::array({{{"id", "cam1"}, {"data", data}}}).dump());
  }

  // Posts a command and waits for its acknowledgement as devcloud shows it.
  json runCommand(const std::string& type, const json& payload) {
    json posted = cloud_.control("POST", "/control/commands",
                                 json{{"type", type}, {"payload", payload}}.dump());
    const std::string id = posted.value("id", "");
    EXPECT_FALSE(id.empty());
    json found;
    EXPECT_TRUE(test::eventually(
        [&] {
          json s = cloud_.control("GET", "/control/state");
          for (const auto& c : s["commands"]) {
            // Matches by id because the state lists the test's earlier commands as well, and waits
            // for the acknowledgement because a posted command may be listed before it is
            // answered.
            if (c.value("id", "") == id && c.value("acknowledged", false)) {
              found = c;
              return true;
            }
          }
          return false;
        },
        30s))
        << type << " was not acknowledged";
    return found;
  }

  // The vault's staged sources, read once the Zederez has stopped.
  std::map<std::string, std::string> stagedSources() {
    // Uses the same key directory and data directory as the program. With different keys the vault
    // could not be unsealed.
    platform::FileKeystore store(dir_.file("keys"));
    link::Sealer sealer(store);
    auto vault = link::Vault::Open(dir_.file("D"), sealer);
    EXPECT_TRUE(vault.ok()) << vault.error().text();
    if (!vault.ok()) return {};
    return (*vault)->withData([](link::Config& c) { return c.cameras; });
  }

  // Asks the Zederez to stop (so that it stops its relay too); kills it after 20 seconds.
  void stop() {
    // SIGTERM comes first, while the context is still live, so the program has time to end by
    // itself. Waiting comes last, because it would block on a process that ignored the signal.
    if (proc_) {
      proc_->kill(SIGTERM);
      (void)test::eventually([&] { return proc_->poll().has_value(); }, 20s);
    }
    cancel_();
    if (proc_) proc_->wait();
  }

  // Also runs after a test that has already called stop() to read the vault, so stop() must
  // tolerate a second call.
  void TearDown() override { stop(); }

  test::Devcloud cloud_;
  test::TempDir dir_{"zederez-commands-e2e"};
  core::Context ctx_ = core::Context::background();
  core::Cancel cancel_;
  std::unique_ptr<core::Process> proc_;
  std::string stderr_;
  // Off unless a test turns it on before starting the program.
  bool mock_ = false;

  void SetUp() override {
    ASSERT_FALSE(cloud_.origin().empty());
    // One deadline of 170 seconds covers the program and the helper processes started with ctx_.
    // It is longer than any single wait in these tests.
    auto [c, cancel] = core::withTimeout(core::Context::background(), 170s);
    ctx_ = c;
    cancel_ = std::move(cancel);
  }
};

TEST_F(CommandsEndToEnd, ConfigureStagesAnMJPEGCameraThatThenStreams) {
  ZEDEREZ_NEED_TEST_HOST(host);
  media::testing::CameraProcess camera(
      *host, {"--auth", "digest", "--user", "admin", "--pass", "door-secret", "--fps", "5"});
  ASSERT_GT(camera.port(), 0);
  ASSERT_NO_FATAL_FAILURE(startPaired());
  // The camera has to be assigned before it can be configured; no source is selected yet.
  putCamera("");

  const std::string address = camera.url() + "/video";
  json good = runCommand(
      "configure",
      {{"cameraId", "cam1"},
       {"source", "rtsp"},
       {"secret", {{"url", address}, {"username", "admin"}, {"password", "door-secret"}}}});
  // The command id doubles as the source configuration id: it is selected through putCamera()
  // below and ends the key in the vault.
  const std::string goodId = good.value("id", "");
  ASSERT_EQ(good["result"], (json{{"configured", true}, {"commandId", goodId}}))
      << good.value("errorCode", "");

  // Same camera and address, with only the password changed, so the error code can come from
  // nothing but the credentials. It runs after the good command, so the vault check at the end
  // also shows that a failure leaves the earlier staged source in place.
  json wrong = runCommand(
      "configure",
      {{"cameraId", "cam1"},
       {"source", "rtsp"},
       {"secret", {{"url", address}, {"username", "admin"}, {"password", "not-the-password"}}}});
  EXPECT_EQ(wrong.value("errorCode", ""), "camera_credentials");
  EXPECT_FALSE(wrong.contains("result"));

  // The workspace selects the staged source; the camera starts streaming.
  putCamera(goodId);
  json test;
  const bool receiving = test::eventually(
      [&] {
        // Each round posts a new "test" command, because a single one answers with the state of
        // that moment and the first frame may not have arrived yet.
        test = runCommand("test", {{"cameraId", "cam1"}});
        // A failed command has no result, so the type is checked first; value() throws on anything
        // but an object.
        return test["result"].is_object() && test["result"].value("receiving", false);
      },
      60s);
  ASSERT_TRUE(receiving) << test.dump() << "\n" << stderrSoFar();
  const json& r = test["result"];
  EXPECT_GT(r.value("bytes", 0), 0);
  auto at = core::parseRFC3339(r.value("lastFrame", ""));
  ASSERT_TRUE(at.ok()) << r.dump();
  const auto age = std::chrono::system_clock::now() - *at;
  // The absolute value allows the frame's time to lie slightly ahead of this clock, while a frame
  // more than ten seconds old fails.
  EXPECT_LT(std::chrono::abs(age), 10s) << r.dump();

  // Must come before stagedSources(), which opens the vault the running program uses.
  stop();
  // The command sent the user name and password as separate fields; the staged address carries
  // them inside the URL.
  const std::string staged = "http://admin:door-secret@" + host->address() + ":" +
                             std::to_string(camera.port()) + "/video";
  // Comparing inside EXPECT_TRUE means a mismatch does not print the maps, whose addresses contain
  // passwords. The whole map is compared, so a leftover entry from the refused command would fail
  // too.
  EXPECT_TRUE(stagedSources() ==
              (std::map<std::string, std::string>{{"prepared:cam1:" + goodId, staged}}))
      << "only the working configuration is staged";
}

// Every kind of outcome reaches the workspace: a result list, a plain result, error codes for an
// unknown type, a media function this build lacks and an expired command. With the camera mock
// on, discovery answers with the synthetic camera and sends nothing.
TEST_F(CommandsEndToEnd, ResultsOfEveryKindAreAcknowledged) {
  // Set before startPaired(), which passes it to the program through the environment.
  mock_ = true;
  ASSERT_NO_FATAL_FAILURE(startPaired());
  putCamera("");

  json discover = runCommand("discover", json::object());
  EXPECT_EQ(discover["result"], json::parse(R"({"devices":[{"name":"Studio \u00b7 synthetic RTSP",)"
                                            R"("address":"127.0.0.1","url":"mock://studio"}]})"));
  json chat = runCommand("chat-connect", json::object());
  EXPECT_EQ(chat["result"], (json{{"ok", true}}));
  // The start-up gave the media its capture devices: this computer's list (often none here),
  // not the local-camera error of a media manager without them.
  json cameras = runCommand("local-cameras", json::object());
  ASSERT_TRUE(cameras["result"].is_object()) << cameras.dump();
  ASSERT_TRUE(cameras["result"]["devices"].is_array()) << cameras.dump();
  // An empty list passes, so the test also works on a computer without capture devices. A listed
  // device needs a 64-character id and a name.
  for (const json& d : cameras["result"]["devices"]) {
    EXPECT_EQ(d.value("id", "").size(), 64u) << d.dump();
    EXPECT_FALSE(d.value("name", "").empty()) << d.dump();
  }
  json unknown = runCommand("reboot", json::object());
  EXPECT_EQ(unknown.value("errorCode", ""), "zederez_internal");
  // The command type is known but the camera is not assigned, and the answer has the same code as
  // an unknown type.
  json notAssigned = runCommand("test", {{"cameraId", "nowhere"}});
  EXPECT_EQ(notAssigned.value("errorCode", ""), "zederez_internal");

  // Posted directly because runCommand() has no way to set an expiry. One millisecond is over
  // before the program can act on it, and the command must still be acknowledged, with a timeout
  // code, rather than left open.
  json posted = cloud_.control(
      "POST", "/control/commands",
      json{{"type", "test"}, {"payload", {{"cameraId", "cam1"}}}, {"expiresInMs", 1}}.dump());
  const std::string id = posted.value("id", "");
  json expired;
  ASSERT_TRUE(test::eventually(
      [&] {
        const json state = cloud_.control("GET", "/control/state");
        for (const auto& c : state["commands"]) {
          if (c.value("id", "") == id && c.value("acknowledged", false)) {
            expired = c;
            return true;
          }
        }
        return false;
      },
      30s))
      << "the expired command was not acknowledged";
  EXPECT_EQ(expired.value("errorCode", ""), "connection_timeout");
}

// "configure" with an ONVIF device: "efficient" stages the lightest adequate profile (the
// third), with the user's credentials; when that profile is too slow, the main one.
TEST_F(CommandsEndToEnd, ConfigureResolvesTheEfficientONVIFProfile) {
  ZEDEREZ_NEED_TEST_HOST(host);
  // Serves the paths "main" and "third" and no "sub", matching the two profiles the test expects
  // to be chosen.
  RTSPCamera rtsp(*host, ctx_, "cam-secret");
  // One fake ONVIF device and the path expected from it. Holding the process here keeps the device
  // running until the test ends.
  struct Device {
    int thirdFps;
    std::string wantPath;
    std::unique_ptr<core::Process> proc;
    int port = 0;
  };
  std::vector<Device> devices;
  // The devices differ only in the third profile's frame rate. At 10 frames a second it is chosen
  // over "main"; at 4 it is passed over. The "sub" profile, 640x360 at 15, is the smallest but is
  // expected from neither device.
  devices.push_back({10, "third", nullptr});
  devices.push_back({4, "main", nullptr});
  for (size_t i = 0; i < devices.size(); i++) {
    Device& d = devices[i];
    // The stream address is a template with the profile's token as its path, so the path in the
    // staged address tells which profile was chosen.
    json cfg = {{"user", "admin"},
                {"password", "cam-secret"},
                {"streamUri", "rtsp://{host}:8554/{token}"},
                {"profiles",
                 {{{"token", "main"}, {"width", 2560}, {"height", 1440}, {"fps", 25}},
                  {{"token", "sub"}, {"width", 640}, {"height", 360}, {"fps", 15}},
                  {{"token", "third"}, {"width", 1280}, {"height", 720}, {"fps", d.thirdFps}}}}};
    const std::string file = dir_.file("onvif" + std::to_string(i) + ".json");
    ASSERT_TRUE(core::writeFileAtomic(file, cfg.dump()).ok());
    // Port 0 lets the system pick a free port, which the device then announces, so the two devices
    // cannot collide.
    d.port = startListening(*host, ctx_,
                            {FAKE_ONVIF_PATH, "--listen", host->address() + ":0", "--config", file},
                            d.proc);
    ASSERT_GT(d.port, 0);
  }
  ASSERT_NO_FATAL_FAILURE(startPaired());
  putCamera("");

  std::map<std::string, std::string> want;
  for (const Device& d : devices) {
    // Both commands configure the same camera. Their staged entries do not replace each other,
    // because the key includes the command id, so the vault must hold two at the end.
    json done =
        runCommand("configure", {{"cameraId", "cam1"},
                                 {"source", "rtsp"},
                                 {"secret",
                                  {{"onvif", "http://" + host->address() + ":" +
                                                 std::to_string(d.port) + "/onvif/device_service"},
                                   {"username", "admin"},
                                   {"password", "cam-secret"},
                                   {"streamProfile", "efficient"}}}});
    const std::string id = done.value("id", "");
    EXPECT_EQ(done["result"], (json{{"configured", true}, {"commandId", id}}))
        << done.value("errorCode", "");
    // The device reports stream addresses without credentials; the staged ones must contain those
    // given in the command.
    want["prepared:cam1:" + id] = "rtsp://admin:cam-secret@" + host->address() + ":" +
                                  std::to_string(RTSPCamera::kPort) + "/" + d.wantPath;
  }
  stop();
  EXPECT_TRUE(stagedSources() == want) << "the staged addresses differ from the expected profiles";
}

}  // namespace
}  // namespace zederez
