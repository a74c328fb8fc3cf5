// The long scenario: a camera that goes away for 25 seconds and comes back is decoded again
// without restarting anything. Real time, about 45 seconds.
#include <gtest/gtest.h>

#include "camera_host.h"
#include "media/media.h"

namespace zederez::media {
namespace {

using namespace std::chrono_literals;

// Waits (real time) for a frame newer than `after`; its time, or `after` when none came.
core::WallTime awaitFrameAfter(const Media& media, core::WallTime after,
                               std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto [jpeg, at] = media.FrameAfter("cam-1", after);
    if (!jpeg.empty()) return at;
    std::this_thread::sleep_for(100ms);
  }
  return after;
}

TEST(CameraOutage, FramesResumeAfterTheCameraReturns) {
  if (!core::lookPath(ffmpegProgram())) GTEST_SKIP() << "ffmpeg is not installed";
  ZEDEREZ_NEED_TEST_HOST(host);
  const std::vector<std::string> flags = {"--auth", "digest", "--fps", "4"};
  auto cam = std::make_unique<testing::CameraProcess>(*host, flags, 8080);
  Media media(mediaOptionsFromEnvironment());
  CameraRecord rec{.id = "cam-1",
                   .revision = 1,
                   .integration = "",
                   .source = "network",
                   .enabled = true,
                   .observation = {}};
  ASSERT_TRUE(media.Ensure(core::Context::background(), rec, cam->url("u:p") + "/video").ok());
  core::WallTime first = awaitFrameAfter(media, core::WallTime{}, 20s);
  ASSERT_NE(first, core::WallTime{}) << "no first frame";

  cam->stop();
  cam.reset();
  std::this_thread::sleep_for(3s);  // frames already on their way may still land
  core::WallTime before = media.FrameTime("cam-1");
  std::this_thread::sleep_for(22s);
  EXPECT_EQ(media.FrameTime("cam-1"), before) << "frames while the camera was away";

  cam = std::make_unique<testing::CameraProcess>(*host, flags, 8080);
  core::WallTime resumed = awaitFrameAfter(media, before, 30s);
  EXPECT_GT(resumed, before) << "frames did not resume";
}

}  // namespace
}  // namespace zederez::media
