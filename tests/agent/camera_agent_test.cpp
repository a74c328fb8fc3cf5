/*
 * Tests when the camera agent may use a camera, which frames it hands out, and the state it keeps
 * per camera. The fixture publishes one sync on a board and serves one synthetic JPEG. Tests then
 * change the board, the frame's time or the camera record and ask the agent again.
 */
#include "agent/camera_agent.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "memory/memory_fixture.h"
#include "vision/frames.h"
#include "vision/image.h"

namespace zederez::agent {
namespace {

using namespace std::chrono_literals;

// `agent_` points at the board, the clock and the sealer, and its frame source captures `this`. It
// is declared last so that it is destroyed before everything it uses.
class CameraAgentTest : public ::testing::Test {
 protected:
  CameraAgentTest() {
    sync_.cameras = {test::camera("c1", 3)};
    sync_.agentCameras = {{"c1", {true, 7}}};
    std::lock_guard l(board_.lock());
    board_.setCurrent(sync_);
  }

  test::MemoryFixture f;
  memory::SyncBoard board_;
  link::Sync sync_;
  std::string jpeg_ = test::solidJpeg(640, 360, {250, 250, 250, 255});
  core::WallTime frameAt_ = f.now() - 1s;
  cameraAgent agent_{cameraAgentOptions{
      .dataDir = f.data,
      .board = &board_,
      .frames = [this](const std::string& id) -> std::pair<std::string, core::WallTime> {
        // The empty pair stands for a camera without a frame.
        if (id != "c1") return {};
        // Read at each call, so a test can age the frame by changing `frameAt_` alone.
        return {jpeg_, frameAt_};
      },
      .infer = nullptr,
      .sealer = &f.sealer,
      .clock = &f.clock,
      .logFailure = nullptr}};
};

// Each refused case departs from the allowed one in a single respect. In the epoch 0 case the
// request and the sync agree on 0, and the answer must still be no.
TEST_F(CameraAgentTest, CameraAllowedNeedsTheEpochRevisionAndEnabledCamera) {
  const auto cam = sync_.cameras[0];
  auto rerevised = cam;
  rerevised.revision = 4;
  auto unknown = test::camera("c9", 3);
  link::Sync zero = sync_;
  zero.agentCameras["c1"].epoch = 0;
  link::Sync disabled = sync_;
  disabled.cameras[0].data.enabled = false;
  link::Sync gone = sync_;
  gone.cameras.clear();
  struct Case {
    const char* what;
    int64_t epoch;
    const link::Sync& sync;
    link::Record<link::Camera> camera;
    bool want;
  } cases[] = {
      {"allowed", 7, sync_, cam, true},
      {"other epoch", 6, sync_, cam, false},
      {"epoch 0 even when the sync says 0", 0, zero, cam, false},
      {"other revision", 7, sync_, rerevised, false},
      {"no agent entry", 7, sync_, unknown, false},
      {"disabled", 7, disabled, cam, false},
      {"camera gone", 7, gone, cam, false},
  };
  for (const auto& c : cases) {
    // The first argument must make no difference to the outcome, so each case runs with both
    // values.
    EXPECT_EQ(cameraAgent::cameraAllowed(false, c.epoch, c.sync, c.camera), c.want) << c.what;
    EXPECT_EQ(cameraAgent::cameraAllowed(true, c.epoch, c.sync, c.camera), c.want) << c.what;
  }
  // The member function takes its sync from the board: the same call turns false once the disabled
  // camera is published.
  EXPECT_TRUE(agent_.allowed(false, 7, cam));
  {
    std::lock_guard l(board_.lock());
    board_.setCurrent(disabled);
  }
  EXPECT_FALSE(agent_.allowed(false, 7, cam));
}

TEST_F(CameraAgentTest, FrameIsFreshAndPassesThroughTheContext) {
  auto cam = sync_.cameras[0];
  auto plain = agent_.frame(cam);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->At, frameAt_);
  EXPECT_EQ(*core::base64Decode(plain->JPEG), jpeg_);  // no context: the frame as decoded

  // A hidden left half is black in what the model gets.
  cam.data.context.text =
      R"({"version":2,"visibility":"entire","reference":{"width":640,"height":360},)"
      R"("areas":[{"id":"h","x":0,"y":0,"width":0.5,"height":1,"kind":"hidden"}]})";
  auto masked = agent_.frame(cam);
  ASSERT_TRUE(masked.has_value());
  auto img = vision::decodeJPEG(*core::base64Decode(masked->JPEG));
  ASSERT_TRUE(img.ok());
  // The hidden area covers x below 0.5 * 640 = 320, so column 100 lies inside it and column 600
  // outside. The bounds leave room for JPEG loss around 0 and 250.
  EXPECT_LT(img->pixel(100, 180).r, 20);
  EXPECT_GT(img->pixel(600, 180).r, 230);

  auto invalid = cam;
  invalid.data.context.text = R"({"version":9})";
  // A context that cannot be used gives no frame at all, not an unmasked one.
  EXPECT_FALSE(agent_.frame(invalid).has_value());
  // The age limit is inclusive: 4001 ms is too old, exactly 4 s still passes.
  frameAt_ = f.now() - 4001ms;
  EXPECT_FALSE(agent_.frame(sync_.cameras[0]).has_value());
  frameAt_ = f.now() - 4s;
  EXPECT_TRUE(agent_.frame(sync_.cameras[0]).has_value());
  EXPECT_FALSE(agent_.frame(test::camera("c2", 1)).has_value());
}

TEST_F(CameraAgentTest, PatrolStampsAndStatus) {
  EXPECT_EQ(agent_.status(), "available");
  agent_.set("installing");
  EXPECT_EQ(agent_.status(), "installing");
  EXPECT_FALSE(agent_.lastPatrol("c1").has_value());
  agent_.markPatrol(7, core::fromUnixMillis(1773144000123), sync_.cameras[0]);
  // Camera revision 3, epoch 7 and the patrol time in Unix milliseconds.
  EXPECT_EQ(agent_.lastPatrol("c1"), (patrolStamp{3, 7, 1773144000123}));
  const watchKey key{"c1", 3, 7};
  EXPECT_FALSE(agent_.motionAt(key).has_value());
  agent_.noteMotion(key, f.now());
  EXPECT_EQ(agent_.motionAt(key), f.now());
  // Motion belongs to the whole key, so the same camera under epoch 8 has none.
  EXPECT_FALSE(agent_.motionAt(watchKey{"c1", 3, 8}).has_value());
}

TEST_F(CameraAgentTest, RunPatrolEndsWithItsContext) {
  auto [ctx, cancel] = core::withCancel(core::Context::background(f.clock));
  // The cancel may come before or after the patrol starts. Either way runPatrol must return, or
  // the join below hangs.
  std::thread t([&, ctx = ctx] { agent_.runPatrol(ctx, true); });
  cancel();
  t.join();
}

}  // namespace
}  // namespace zederez::agent
