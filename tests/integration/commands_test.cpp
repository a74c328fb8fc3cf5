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

class CommandsEndToEnd : public ::testing::Test {
 protected:
  core::ProcessSpec zederez() const {
    core::ProcessSpec spec{.argv = {ZEDEREZ_BINARY, "-env", "zederez.env", "-data", "D"}};
    spec.dir = dir_.path();
    spec.env = test::userEnv({{"ZEDEREZ_KEYSTORE_DIR", dir_.file("keys")},
                              {"MEDIAMTX_PATH", RELAY_BINARY},
                              {"CAMERAS_MOCK", mock_ ? "true" : "false"}});
    spec.stdoutMode = core::Stdio::Pipe;
    spec.stderrMode = core::Stdio::Pipe;
    return spec;
  }

  json control(const std::string& method, const std::string& path,
               const std::optional<json>& body = std::nullopt) {
    core::HttpRequest req{.method = method, .url = cloud_.origin() + path};
    if (body) {
      req.body = body->dump();
      req.headers.push_back({"Content-Type", "application/json"});
    }
    auto resp = core::httpDo(core::Context::background(), req);
    EXPECT_TRUE(resp.ok()) << resp.error().text();
    if (!resp.ok()) return nullptr;
    EXPECT_EQ(resp->status, 200) << method << " " << path;
    return json::parse(resp->body, nullptr, false);
  }

  template <class F>
  bool eventually(F ready, core::Duration limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (!core::pause(core::Context::background(), 100ms)) return false;
    }
    return true;
  }

  // Starts the Zederez and pairs it; it keeps running until the test ends.
  void startPaired() {
    ASSERT_FALSE(
        core::writeFileAtomic(dir_.file("zederez.env"), "API_ORIGIN=" + cloud_.origin() + "\n"));
    auto proc = core::Process::start(ctx_, zederez());
    ASSERT_TRUE(proc.ok()) << proc.error().text();
    proc_ = std::make_unique<core::Process>(std::move(*proc));
    const std::string pairing = dir_.file("D/pairing.json");
    ASSERT_TRUE(eventually([&] { return core::exists(pairing); })) << "no pairing.json";
    auto file = core::readFile(pairing);
    ASSERT_TRUE(file.ok());
    const std::string code = json::parse(*file, nullptr, false).value("code", "");
    ASSERT_FALSE(code.empty());
    control("POST", "/control/pairings/" + code + "/confirm");
    ASSERT_TRUE(eventually([&] {
      json s = control("GET", "/control/state");
      return s.is_object() && s["lastStatusReport"].is_object();
    })) << "the Zederez did not sync: "
        << stderrSoFar();
  }

  std::string stderrSoFar() {
    if (proc_) test::drainPipe(proc_->stderrFd(), stderr_, 50ms);
    return stderr_;
  }

  void putCamera(const std::string& sourceConfigId) {
    json data = {{"enabled", true},
                 {"source", "rtsp"},
                 {"name", "Door"},
                 {"sourceConfigId", sourceConfigId},
                 {"observation", {{"durationSeconds", 20}, {"fps", 2}, {"maxEdge", 640}}}};
    control("PUT", "/control/cameras", json::array({{{"id", "cam1"}, {"data", data}}}));
  }

  // Posts a command and waits for its acknowledgement as devcloud shows it.
  json runCommand(const std::string& type, const json& payload) {
    json posted = control("POST", "/control/commands", json{{"type", type}, {"payload", payload}});
    const std::string id = posted.value("id", "");
    EXPECT_FALSE(id.empty());
    json found;
    EXPECT_TRUE(eventually([&] {
      json s = control("GET", "/control/state");
      for (const auto& c : s["commands"]) {
        if (c.value("id", "") == id && c.value("acknowledged", false)) {
          found = c;
          return true;
        }
      }
      return false;
    })) << type
        << " was not acknowledged";
    return found;
  }

  // The vault's staged sources, read once the Zederez has stopped.
  std::map<std::string, std::string> stagedSources() {
    platform::FileKeystore store(dir_.file("keys"));
    link::Sealer sealer(store);
    auto vault = link::Vault::Open(dir_.file("D"), sealer);
    EXPECT_TRUE(vault.ok()) << vault.error().text();
    if (!vault.ok()) return {};
    return (*vault)->withData([](link::Config& c) { return c.cameras; });
  }

  // Asks the Zederez to stop (so that it stops its relay too); kills it after 20 seconds.
  void stop() {
    if (proc_) {
      proc_->kill(SIGTERM);
      (void)eventually([&] { return proc_->poll().has_value(); }, 20s);
    }
    cancel_();
    if (proc_) proc_->wait();
  }

  void TearDown() override { stop(); }

  test::Devcloud cloud_;
  test::TempDir dir_{"zederez-commands-e2e"};
  core::Context ctx_ = core::Context::background();
  core::Cancel cancel_;
  std::unique_ptr<core::Process> proc_;
  std::string stderr_;
  bool mock_ = false;

  void SetUp() override {
    ASSERT_FALSE(cloud_.origin().empty());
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
  putCamera("");

  const std::string address = camera.url() + "/video";
  json good = runCommand(
      "configure",
      {{"cameraId", "cam1"},
       {"source", "rtsp"},
       {"secret", {{"url", address}, {"username", "admin"}, {"password", "door-secret"}}}});
  const std::string goodId = good.value("id", "");
  ASSERT_EQ(good["result"], (json{{"configured", true}, {"commandId", goodId}}))
      << good.value("errorCode", "");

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
  const bool receiving = eventually(
      [&] {
        test = runCommand("test", {{"cameraId", "cam1"}});
        return test["result"].is_object() && test["result"].value("receiving", false);
      },
      60s);
  ASSERT_TRUE(receiving) << test.dump() << "\n" << stderrSoFar();
  const json& r = test["result"];
  EXPECT_GT(r.value("bytes", 0), 0);
  auto at = core::parseRFC3339(r.value("lastFrame", ""));
  ASSERT_TRUE(at.ok()) << r.dump();
  const auto age = std::chrono::system_clock::now() - *at;
  EXPECT_LT(std::chrono::abs(age), 10s) << r.dump();

  stop();
  const std::string staged = "http://admin:door-secret@" + host->address() + ":" +
                             std::to_string(camera.port()) + "/video";
  EXPECT_TRUE(stagedSources() ==
              (std::map<std::string, std::string>{{"prepared:cam1:" + goodId, staged}}))
      << "only the working configuration is staged";
}

// Every kind of outcome reaches the workspace: a result list, a plain result, error codes for an
// unknown type, a media function this build lacks and an expired command. With the camera mock
// on, discovery answers with the synthetic camera and sends nothing.
TEST_F(CommandsEndToEnd, ResultsOfEveryKindAreAcknowledged) {
  mock_ = true;
  ASSERT_NO_FATAL_FAILURE(startPaired());
  putCamera("");

  json discover = runCommand("discover", json::object());
  EXPECT_EQ(discover["result"], json::parse(R"({"devices":[{"name":"Studio \u00b7 synthetic RTSP",)"
                                            R"("address":"127.0.0.1","url":"mock://studio"}]})"));
  json chat = runCommand("chat-connect", json::object());
  EXPECT_EQ(chat["result"], (json{{"ok", true}}));
  json unknown = runCommand("reboot", json::object());
  EXPECT_EQ(unknown.value("errorCode", ""), "zederez_internal");
  json notAssigned = runCommand("test", {{"cameraId", "nowhere"}});
  EXPECT_EQ(notAssigned.value("errorCode", ""), "zederez_internal");

  json posted =
      control("POST", "/control/commands",
              json{{"type", "test"}, {"payload", {{"cameraId", "cam1"}}}, {"expiresInMs", 1}});
  const std::string id = posted.value("id", "");
  json expired;
  ASSERT_TRUE(eventually([&] {
    const json state = control("GET", "/control/state");
    for (const auto& c : state["commands"]) {
      if (c.value("id", "") == id && c.value("acknowledged", false)) {
        expired = c;
        return true;
      }
    }
    return false;
  })) << "the expired command was not acknowledged";
  EXPECT_EQ(expired.value("errorCode", ""), "connection_timeout");
}

}  // namespace
}  // namespace zederez
