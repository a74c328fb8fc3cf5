// The run loop's media manager: camera records reach the decoder with their settings, and the
// stream sources it reports follow Ensure, ForgetCamera and Reconcile.
#include "runtime/media_part.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_ffmpeg.h"

namespace zederez::runtime {
namespace {

using media::testing::FakeFfmpeg;

// Two well-formed sources that differ, because a device can be held by only one camera at a time
// and a test below runs two cameras together.
const std::string kDevice = "device-camera:" + std::string(64, 'a');
const std::string kOtherDevice = "device-camera:" + std::string(64, 'b');

// Builds an enabled device record as the link delivers it. Passing {} for the settings keeps their
// defaults, which are accepted.
link::Record<link::Camera> deviceCamera(const std::string& id, link::ObservationSettings obs) {
  link::Record<link::Camera> r;
  r.id = id;
  r.revision = 3;
  r.data.source = "device";
  r.data.enabled = true;
  r.data.observation = obs;
  return r;
}

class MediaPartTest : public ::testing::Test {
 protected:
  // Builds a manager with no relay (the null first argument) and the fake ffmpeg. The input hook
  // returns the same arguments for any source, so no real device is needed.
  MediaPart part() {
    media::MediaOptions o;
    o.ffmpeg = ff_.path();
    o.localCameraInput = [](const core::Context&, const std::string&) {
      return core::Result<std::vector<std::string>>(
          std::vector<std::string>{"-f", "v4l2", "-i", "/dev/video7"});
    };
    return MediaPart(nullptr, std::move(o));
  }
  // A fixture member outlives the MediaPart local to each test, so the fake program is still there
  // while streams are being stopped.
  FakeFfmpeg ff_{FakeFfmpeg::emitForever()};
  core::Context ctx_ = core::Context::background();
};

TEST_F(MediaPartTest, RecordSettingsReachTheDecoder) {
  MediaPart m = part();
  ASSERT_TRUE(m.Ensure(ctx_,
                       deviceCamera("cam-1", {.durationSeconds = 10, .fps = 2, .maxEdge = 320}),
                       kDevice)
                  .ok());
  ASSERT_TRUE(ff_.awaitRuns(1));
  std::vector<std::string> argv = ff_.argv(1);
  auto vf = std::find(argv.begin(), argv.end(), "-vf");
  // Both checks are fatal, since the code below reads the argument after -vf.
  ASSERT_NE(vf, argv.end());
  ASSERT_NE(vf + 1, argv.end());
  // maxEdge bounds both sides, and min() keeps small pictures from being enlarged: 1280x720 is
  // fitted into 320x320 and becomes 320x180.
  EXPECT_EQ(*(vf + 1),
            "fps=2,scale=w='min(iw,320)':h='min(ih,320)':force_original_aspect_ratio=decrease:"
            "force_divisible_by=2");
  // Frames arrive and are reported through the interface the run loop uses.
  for (int i = 0; i < 500 && m.FrameTime("cam-1") == core::WallTime{}; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(m.FrameTime("cam-1"), core::WallTime{});
  // A camera that was never started gives the default time, not an error.
  EXPECT_EQ(m.FrameTime("cam-2"), core::WallTime{});
}

TEST_F(MediaPartTest, RefusalsComeFromTheRecord) {
  MediaPart m = part();
  auto wrongIntegration = deviceCamera("cam-1", {});
  wrongIntegration.data.integration = "vendor-cloud";
  EXPECT_EQ(m.Ensure(ctx_, wrongIntegration, kDevice).text(),
            "Camera integration is not available");
  EXPECT_EQ(m.Ensure(ctx_, deviceCamera("cam-1", {.durationSeconds = 4, .fps = 1, .maxEdge = 640}),
                     kDevice)
                .text(),
            "Invalid observation settings");
  EXPECT_FALSE(m.Ensure(ctx_, deviceCamera("cam-1", {}), "mock").ok()) << "no relay: refused";
  // None of the refused calls may leave an entry behind.
  EXPECT_TRUE(m.streamSources().empty());
}

TEST_F(MediaPartTest, StreamSourcesFollowTheStreams) {
  MediaPart m = part();
  ASSERT_TRUE(m.Ensure(ctx_, deviceCamera("a", {}), kDevice).ok());
  ASSERT_TRUE(m.Ensure(ctx_, deviceCamera("b", {}), kOtherDevice).ok());
  // The sources are reported as soon as Ensure succeeds, without waiting for a frame.
  EXPECT_EQ(m.streamSources(),
            (std::map<std::string, std::string>{{"a", kDevice}, {"b", kOtherDevice}}));
  m.ForgetCamera("a");
  EXPECT_EQ(m.streamSources(), (std::map<std::string, std::string>{{"b", kOtherDevice}}));
  ASSERT_TRUE(m.Ensure(ctx_, deviceCamera("a", {}), kDevice).ok());
  // Reconcile takes the ids to keep: b is stopped and a stays. The empty set further down
  // therefore stops everything.
  m.Reconcile({"a"});
  EXPECT_EQ(m.streamSources(), (std::map<std::string, std::string>{{"a", kDevice}}));
  EXPECT_EQ(m.FrameTime("b"), core::WallTime{}) << "b's stream is gone";
  m.Reconcile({});
  EXPECT_TRUE(m.streamSources().empty());
}

}  // namespace
}  // namespace zederez::runtime
