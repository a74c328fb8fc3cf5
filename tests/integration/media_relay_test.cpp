// A paired Zederez with the test camera streams it through the real relay: the workspace sees
// fresh frames, the relay serves the stream user and refuses a wrong password, and a killed relay
// is replaced by exactly one new one whose path comes back with the next sync.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/files.h"
#include "core/http.h"
#include "core/process.h"
#include "programs.h"
#include "support/temp_dir.h"

namespace zederez {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kCamera = "cam-1";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class MediaRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cloud_.origin().empty());
    ASSERT_TRUE(core::writeFileAtomic(dir_.file("zederez.env"),
                                      "API_ORIGIN=" + cloud_.origin() +
                                          "\nCAMERAS_MOCK=true\nMEDIAMTX_PATH=" RELAY_BINARY "\n")
                    .ok());
    json cameras = json::array({{{"id", kCamera},
                                 {"revision", 1},
                                 {"data",
                                  {{"name", "Test camera"},
                                   {"enabled", true},
                                   {"source", "mock"},
                                   {"integration", ""}}}}});
    cloud_.control("PUT", "/control/cameras", cameras.dump());
    ASSERT_NO_FATAL_FAILURE(startPaired());
  }

  void TearDown() override {
    if (proc_) {
      // As a user stops it: the Zederez stops its relay and streams on the way out.
      proc_->kill(SIGTERM);
      core::ExitStatus st = proc_->wait();
      EXPECT_EQ(st.code, 0) << "signal " << st.signal;
      std::vector<pid_t> left = relays();
      EXPECT_TRUE(left.empty()) << "a relay outlived the Zederez";
      for (pid_t p : left) ::kill(p, SIGKILL);
    }
    cancel_();
  }

  void startPaired() {
    core::ProcessSpec spec{.argv = {ZEDEREZ_BINARY, "-env", "zederez.env", "-data", "D"}};
    spec.dir = dir_.path();
    spec.env = test::userEnv({{"ZEDEREZ_KEYSTORE_DIR", dir_.file("keys")}});
    spec.env->erase("FFMPEG_PATH");
    spec.env->erase("SIMULATOR_VIDEO_PATH");
    spec.stdoutMode = core::Stdio::Null;
    spec.stderrMode = core::Stdio::File;
    spec.stderrFile = dir_.file("zederez.err");
    auto proc = core::Process::start(ctx_, spec);
    ASSERT_TRUE(proc.ok()) << proc.error().text();
    proc_ = std::make_unique<core::Process>(std::move(*proc));
    std::string code;
    ASSERT_TRUE(test::eventually(
        [&] {
          auto f = core::readFile(dir_.file("D/pairing.json"));
          if (!f.ok()) return false;
          json p = json::parse(*f, nullptr, false);
          code = p.is_object() ? p.value("code", "") : "";
          return !code.empty();
        },
        20s))
        << "no pairing code";
    cloud_.control("POST", "/control/pairings/" + code + "/confirm");
  }

  // The camera's lastFrame and the time of the report that carried it (0, 0 before one).
  std::pair<int64_t, int64_t> lastReport() {
    json s = cloud_.control("GET", "/control/state");
    if (!s.is_object() || !s["devices"].is_array() || s["devices"].empty()) return {0, 0};
    const json& d = s["devices"][0];
    if (!d["statusReport"].is_object()) return {0, 0};
    int64_t at = d.value("statusReportAt", int64_t{0});
    for (const json& c : d["statusReport"].value("cameras", json::array())) {
      if (c.value("cameraId", "") == kCamera) return {c.value("lastFrame", int64_t{0}), at};
    }
    return {0, at};
  }

  // Waits for a report, made after `after`, whose frame of the camera was less than 5 s old.
  bool freshFrameReported(int64_t after, core::Duration limit) {
    return test::eventually(
        [&] {
          auto [frame, at] = lastReport();
          return at > after && frame > after && at - frame < 5000;
        },
        limit);
  }

  // Relay processes running this test's configuration.
  std::vector<pid_t> relays() const {
    const std::string config = dir_.file("D/mediamtx.yml");
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      auto cmd = core::readFile("/proc/" + std::string(e->d_name) + "/cmdline", 1 << 16);
      if (cmd.ok() && *cmd == std::string(RELAY_BINARY) + '\0' + config + '\0') {
        out.push_back(pid);
      }
    }
    ::closedir(d);
    return out;
  }

  // Whether the relay now running has the camera's path (asked as the Zederez asks, as its API
  // user).
  bool relayHasCameraPath() {
    auto text = core::readFile(dir_.file("D/mediamtx.yml"));
    if (!text.ok()) return false;
    const std::string mark = "user: zederez-api\n    pass: ";
    size_t at = text->find(mark);
    if (at == std::string::npos) return false;
    core::HttpRequest req{.url =
                              "http://127.0.0.1:19997/v3/config/paths/get/" + std::string(kCamera)};
    req.headers = {
        {"Authorization",
         "Basic " + core::base64Encode("zederez-api:" + text->substr(at + mark.size(), 64))}};
    req.timeout = 1s;
    auto resp = core::httpDo(core::Context::background(), req);
    return resp.ok() && resp->status == 200;
  }

  std::string streamPassword() {
    auto text = core::readFile(dir_.file("D/mediamtx.yml"));
    if (!text.ok()) return "";
    const std::string mark = "user: zederez-stream\n    pass: ";
    size_t at = text->find(mark);
    return at == std::string::npos ? "" : text->substr(at + mark.size(), 64);
  }

  // ffmpeg as a user runs it against the relay: one frame from the camera's path.
  core::Output readStream(const std::string& password) {
    const std::string url =
        "rtsp://zederez-stream:" + password + "@127.0.0.1:18554/" + std::string(kCamera);
    auto [ctx, cancel] = core::withTimeout(core::Context::background(), 20s);
    core::ProcessSpec spec{.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error",
                                    "-rtsp_transport", "tcp", "-i", url, "-frames:v", "1", "-f",
                                    "image2pipe", "-vcodec", "mjpeg", "pipe:1"}};
    auto out = core::runCapture(ctx, spec, 16 << 20);
    EXPECT_TRUE(out.ok()) << out.error().text();
    return out.ok() ? *out : core::Output{};
  }

  test::Devcloud cloud_;
  test::TempDir dir_;
  core::Context ctx_ = core::Context::background();
  core::Cancel cancel_;
  std::unique_ptr<core::Process> proc_;

 public:
  MediaRelayTest() {
    auto [ctx, cancel] = core::withTimeout(core::Context::background(), 120s);
    ctx_ = ctx;
    cancel_ = std::move(cancel);
  }
};

TEST_F(MediaRelayTest, MockCameraStreamsAndTheRelayServesOnlyItsStreamUser) {
  ASSERT_TRUE(test::eventually([&] { return lastReport().second > 0; }, 20s)) << "no status report";
  const int64_t firstReport = lastReport().second;
  EXPECT_TRUE(freshFrameReported(0, 15s))
      << "within 15 s of the first report, a report with a frame under 5 s old";
  EXPECT_GT(lastReport().second, firstReport - 1);

  const std::string password = streamPassword();
  ASSERT_FALSE(password.empty()) << "stream user in mediamtx.yml";
  core::Output good = readStream(password);
  EXPECT_EQ(good.status.code, 0) << "ffmpeg read the relayed stream";
  ASSERT_GE(good.out.size(), 4u);
  EXPECT_EQ(good.out.substr(0, 2), "\xFF\xD8");

  std::string wrong = password;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  core::Output refused = readStream(wrong);
  EXPECT_NE(refused.status.code, 0);
  EXPECT_TRUE(refused.out.empty()) << "no picture for a wrong password";
  EXPECT_NE(refused.err.find("401"), std::string::npos) << "ffmpeg reports the relay's 401";
}

TEST_F(MediaRelayTest, KilledRelayIsReplacedOnceAndFramesResume) {
  ASSERT_TRUE(freshFrameReported(0, 30s)) << "frames before the kill";
  std::vector<pid_t> before = relays();
  ASSERT_EQ(before.size(), 1u);

  const int64_t killedAt = nowMs();
  ASSERT_EQ(::kill(before[0], SIGKILL), 0);
  std::vector<pid_t> after;
  EXPECT_TRUE(test::eventually(
      [&] {
        after = relays();
        return after.size() == 1 && after[0] != before[0];
      },
      5s))
      << "a new relay about a second later";
  // The replacement gets the running camera's path as soon as it answers, not at the next sync
  // (up to 10 s later); publisher and decoder reconnect.
  const auto sinceKill = std::chrono::milliseconds(nowMs() - killedAt);
  EXPECT_TRUE(test::eventually([&] { return relayHasCameraPath(); }, 3s - sinceKill))
      << "the camera's path is back within 3 s of the kill";
  EXPECT_TRUE(freshFrameReported(killedAt + 1000, 35s)) << "frames resume after the restart";

  // Killed again and again, there is never more than one relay at a time.
  size_t most = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<pid_t> now;
    ASSERT_TRUE(test::eventually(
        [&] {
          now = relays();
          return now.size() == 1;
        },
        5s));
    ::kill(now[0], SIGKILL);
    auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
      most = std::max(most, relays().size());
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_LE(most, 1u);
  EXPECT_TRUE(test::eventually([&] { return relays().size() == 1; }, 5s))
      << "one relay runs at the end";
}

}  // namespace
}  // namespace zederez
