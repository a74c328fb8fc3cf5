// A camera attached to this computer, end to end inside one run attempt: the workspace's sync
// names a "device" camera whose stored source is the device's identifier, the media part of the
// attempt finds the device in a fake V4L2 layer, picks its mode and decodes it with a stand-in
// ffmpeg, and the frames land in the frame store.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/digest.h"
#include "link/link_fixtures.h"
#include "link/pairing.h"
#include "link/records.h"
#include "media/fake_ffmpeg.h"
#include "media/fake_v4l2.h"
#include "media/local_camera.h"
#include "runtime/media_part.h"
#include "runtime/run.h"
#include "support/scoped_env.h"

namespace zederez::runtime {
namespace {

using namespace std::chrono_literals;

// The attempt owns its media manager; this one forwards to a part the test keeps.
class KeptMedia final : public MediaManager {
 public:
  // Shared ownership keeps the part alive after the attempt has destroyed this wrapper, for as
  // long as the test holds its own pointer.
  explicit KeptMedia(std::shared_ptr<MediaPart> p) : p_(std::move(p)) {}
  core::Error Ensure(const core::Context& c, const link::Record<link::Camera>& cam,
                     const std::string& s) override {
    return p_->Ensure(c, cam, s);
  }
  void Reconcile(const std::set<std::string>& ids) override { p_->Reconcile(ids); }
  void ForgetCamera(const std::string& id) override { p_->ForgetCamera(id); }
  std::map<std::string, std::string> streamSources() override { return p_->streamSources(); }
  core::WallTime FrameTime(const std::string& id) override { return p_->FrameTime(id); }
  void waitStopped() override { p_->waitStopped(); }
  commands::CommandMedia* commandMedia() override { return p_->commandMedia(); }

 private:
  std::shared_ptr<MediaPart> p_;
};

// The attempt runs on its own thread while the test polls the frame store. Once a picture is
// there, or time is up, the test cancels and joins, and checks the picture, the ffmpeg arguments
// and the result after that.
TEST(DeviceCameraRun, ADeviceCameraOfTheSyncStreamsIntoTheFrameStore) {
  const std::string name = "HD Pro Webcam C920";
  // The stored source holds the SHA-256 of the device's name and no /dev path, so the node has to
  // be found again by hashing the names present.
  const std::string source = "device-camera:" + core::sha256Hex(name);
  // The wanted camera comes second, at video2. Taking the first capture node or a metadata node
  // would give another "-i" path than the one expected below.
  media::testing::FakeV4L2 v4l2({media::testing::captureNode("video0", "Integrated Camera"),
                                 media::testing::metadataNode("video1", "Integrated Camera"),
                                 media::testing::captureNode("video2", name),
                                 media::testing::metadataNode("video3", name)});
  media::testing::FakeFfmpeg ffmpeg(media::testing::FakeFfmpeg::emitForever());

  core::FakeClock clock;
  test::FakeWorkspace ws{clock};
  test::TestKeys keys;
  test::TempDir dir;
  test::ScopedEnv origin{"API_ORIGIN", "https://w.example"};
  // With mocks switched on, the attempt would stream the source "mock" in place of the device, so
  // a value inherited from the shell must not reach it.
  test::ScopedEnv mock{"CAMERAS_MOCK", std::nullopt};
  // The stored credential lets the attempt skip pairing, and the "desk" entry supplies the source
  // for the camera of that id in the sync. The macro is needed because a fatal assertion inside a
  // helper returns from the helper alone.
  ASSERT_NO_FATAL_FAILURE(
      test::writeVaultFile(dir.path(), keys.sealer, "bearer-xyz", "zid-1", {{"desk", source}}));

  link::Sync sync;
  sync.protocolVersion = 3;
  link::Record<link::Camera> desk;
  desk.id = "desk";
  desk.revision = 1;
  desk.data.source = "device";
  desk.data.enabled = true;
  sync.cameras = {desk};
  const std::string body = link::encodeSync(sync);
  ws.setHandler([&](const test::SeenRequest& r) -> core::Result<core::HttpResponse> {
    return test::FakeWorkspace::reply(200, r.path == "device/sync" ? body : "{}");
  });

  // Set on the attempt's thread and read by the polling loop, hence the mutex.
  std::shared_ptr<MediaPart> part;
  std::mutex partMu;
  link::RefusalCounter refusals;
  std::FILE* pairingOut = std::tmpfile();
  RunConfig cfg;
  cfg.dataDir = dir.path();
  cfg.sealer = &keys.sealer;
  cfg.refusals = &refusals;
  cfg.transport = ws.transport();
  cfg.locale = "en";
  cfg.pairingOut = pairingOut;
  cfg.logFailure = [](std::string_view, const core::Error&) {};
  cfg.parts.startMedia = [&](const core::Context&,
                             const std::string&) -> core::Result<std::unique_ptr<MediaManager>> {
    media::MediaOptions o;
    o.ffmpeg = ffmpeg.path();
    // Has to happen before the options are moved into the MediaPart on the next line.
    media::attachLocalCameras(o, std::make_shared<media::LocalCameraDevices>(v4l2.options()));
    auto p = std::make_shared<MediaPart>(nullptr, std::move(o));
    std::lock_guard lock(partMu);
    part = p;
    return std::unique_ptr<MediaManager>(std::make_unique<KeptMedia>(p));
  };

  auto [ctx, cancel] = core::withCancel(core::Context::background(clock));
  core::Error result;
  std::thread attempt([&, ctx = ctx] { result = run(ctx, cfg); });
  // Returns a copy of the pointer taken under the lock; it is null until startMedia has run.
  auto kept = [&] {
    std::lock_guard lock(partMu);
    return part;
  };
  std::string jpeg;
  // At most 1000 tries, 10 ms apart, so about ten seconds of real time. On a timeout jpeg stays
  // empty and the size check fails, but only after the thread has been joined.
  for (int i = 0; i < 1000 && jpeg.empty(); ++i) {
    if (auto p = kept()) jpeg = p->media().Frame("desk").first;
    if (jpeg.empty()) std::this_thread::sleep_for(10ms);
  }
  // The attempt uses this function's locals by reference, and destroying a joinable std::thread
  // terminates the process, so cancel and join come before anything else. The pairing file is
  // closed last because the attempt may write to it until then.
  cancel();
  attempt.join();
  std::fclose(pairingOut);

  EXPECT_EQ(media::testing::jpegSize(jpeg), (std::pair{64, 48}));
  ASSERT_GE(ffmpeg.runs(), 1);
  const std::vector<std::string> argv = ffmpeg.argv(1);
  // Searched for as one unbroken run, because ffmpeg applies input options to the "-i" that
  // follows them.
  const std::vector<std::string> input = {"-f",          "v4l2",       "-input_format", "mjpeg",
                                          "-video_size", "1280x720",   "-framerate",    "30",
                                          "-i",          "/dev/video2"};
  EXPECT_NE(std::search(argv.begin(), argv.end(), input.begin(), input.end()), argv.end());
  EXPECT_TRUE(result.ok()) << result.text();
}

}  // namespace
}  // namespace zederez::runtime
