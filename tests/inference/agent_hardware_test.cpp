// The hardware-mode rules, the device listing, the probe picture and the request gates, without
// a running model server.
#include "inference/agent_hardware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"
#include "inference/camera_agent_model.h"
#include "support/temp_dir.h"
#include "vision/image.h"

namespace zederez::inference {
namespace {

// Replaces real starts and programs with scripted results and small fixed inputs, so every rule
// can be checked as a value. The first two tests give tryAgentHardware a callback that notes each
// backend it is asked to start, which lets them compare the order of attempts as well as the
// outcome. The listing and picture tests check the text and pixels that a start depends on. The
// last test takes one local models instance through blocked, cleared, failed and closed states, so
// its steps depend on their order.
TEST(TryAgentHardware, EveryModeAndFallback) {
  const core::Error gpuDown = core::Error::New("gpu start failed");
  const core::Error cpuDown = core::Error::New("cpu start failed");
  struct {
    std::string mode, gpu;
    // The result the callback gives for each kind of backend. In the row "gpu", "cuda", false,
    // true the CPU would start, and the expected attempts show that it is still not tried.
    bool gpuWorks, cpuWorks;
    std::string issue;
    const core::Error* err;  // null: success
    // Compared in order; an empty list means the mode was refused before any start.
    std::vector<std::string> attempts;
  } cases[] = {
      {"auto", "cuda", true, true, "", nullptr, {"cuda"}},
      {"auto", "cuda", false, true, "gpu_failed", nullptr, {"cuda", "cpu"}},
      {"auto", "cuda", false, false, "cpu_failed", &cpuDown, {"cuda", "cpu"}},
      {"auto", "", true, true, "", nullptr, {"cpu"}},
      {"auto", "", true, false, "cpu_failed", &cpuDown, {"cpu"}},
      {"gpu", "metal", true, true, "", nullptr, {"metal"}},
      {"gpu", "cuda", false, true, "gpu_failed", &gpuDown, {"cuda"}},
      {"gpu", "", true, true, "gpu_unavailable", &kNoSupportedGPU, {}},
      {"cpu", "cuda", true, true, "", nullptr, {"cpu"}},
      {"cpu", "cuda", true, false, "cpu_failed", &cpuDown, {"cpu"}},
      {"", "cuda", true, true, "", &kUnknownHardwareMode, {}},
      {"GPU", "cuda", true, true, "", &kUnknownHardwareMode, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + "/" + c.gpu + (c.gpuWorks ? " gpu ok" : " gpu fails") +
                 (c.cpuWorks ? " cpu ok" : " cpu fails"));
    std::vector<std::string> attempts;
    auto out = tryAgentHardware(core::Context::background(), c.mode, c.gpu,
                                [&](const std::string& backend) -> core::Error {
                                  attempts.push_back(backend);
                                  // Whatever is not "cpu" counts as a GPU, so "cuda" and "metal"
                                  // share gpuWorks.
                                  if (backend == "cpu") return c.cpuWorks ? core::Error() : cpuDown;
                                  return c.gpuWorks ? core::Error() : gpuDown;
                                });
    EXPECT_EQ(out.issue, c.issue);
    // When both starts fail under "auto", the error of the last attempt is expected: row three
    // wants cpuDown and "cpu_failed", not the GPU's.
    if (c.err) {
      EXPECT_TRUE(core::is(out.err, *c.err)) << out.err.text();
    } else {
      EXPECT_TRUE(out.err.ok()) << out.err.text();
    }
    EXPECT_EQ(attempts, c.attempts);
  }
}

// In "auto" a failed "cuda" is normally followed by "cpu". Here the start itself ends the context,
// so the attempts must stop at one, while the issue still names the GPU.
TEST(TryAgentHardware, ACancelledGpuAttemptDoesNotFallBack) {
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  std::vector<std::string> attempts;
  auto out = tryAgentHardware(ctx, "auto", "cuda", [&](const std::string& backend) {
    attempts.push_back(backend);
    cancel();
    return core::kCancelled;
  });
  EXPECT_EQ(out.issue, "gpu_failed");
  EXPECT_TRUE(core::is(out.err, core::kCancelled));
  EXPECT_EQ(attempts, std::vector<std::string>{"cuda"});
}

// The first usable line wins and its name keeps its spelling: the second listing gives "cuda1"
// although CUDA0 follows. A blank before the colon, an empty description or a log line such as
// "ggml_cuda_init: ..." yields no device.
TEST(AgentDevice, ListingLines) {
  struct {
    std::string listing, backend;
    std::string device;  // empty: none
  } cases[] = {
      {"CUDA0: NVIDIA GeForce RTX 4070 (8192 MiB, 7800 MiB free)\n", "cuda", "CUDA0"},
      {"Available devices:\n  cuda1:  NVIDIA A2\nCUDA0: other\n", "cuda", "cuda1"},
      {"CUDA0 : NVIDIA with a blank before the colon\n", "cuda", ""},
      {"CUDA0:\nCUDA1:   \n", "cuda", ""},
      {"ggml_cuda_init: found 1 CUDA devices\nVulkan0: x\n", "cuda", ""},
      {"\tMTL0: Apple M2\r\n", "metal", "MTL0"},
      {"Metal: Apple\n", "metal", "Metal"},
      {"CUDA0: NVIDIA\n", "metal", ""},
      {"", "cuda", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    auto d = agentDeviceFromList(c.listing, c.backend);
    if (c.device.empty()) {
      ASSERT_FALSE(d.ok());
      EXPECT_TRUE(core::is(d.error(), kRequestedGPUUnavailable));
    } else {
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(*d, c.device);
    }
  }
  // The CPU backend needs no device and runs nothing.
  auto cpu = agentDevice(core::Context::background(), "/nonexistent/llama-server", "cpu");
  ASSERT_TRUE(cpu.ok());
  EXPECT_EQ(*cpu, "");
  // The same missing program is an error for "cuda", whose device name has to come from running
  // it.
  EXPECT_FALSE(agentDevice(core::Context::background(), "/nonexistent/llama-server", "cuda").ok());
}

TEST(AgentProbeFrame, TheGeneratedPattern) {
  core::FakeClock clock;
  auto frame = agentProbeFrame(clock);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->At, clock.now());
  auto img = vision::decodeJPEG(*core::base64Decode(frame->JPEG));
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img->width(), 640);
  ASSERT_EQ(img->height(), 360);
  // JPEG at quality 90 keeps the smooth parts of the pattern close to the formula.
  int far = 0;
  for (auto [x, y] : {std::pair{0, 0}, {5, 3}, {20, 1}, {100, 2}, {300, 200}}) {
    vision::RGBA8 p = img->pixel(x, y);
    // At (300, 200) this gives 2700 % 256 = 140, 2500 % 256 = 196 and 1900 % 256 = 108.
    int want[3] = {(7 * x + 3 * y) % 256, (x + 11 * y) % 256, (3 * x + 5 * y) % 256};
    for (int k = 0; k < 3; ++k) {
      int got = k == 0 ? p.r : k == 1 ? p.g : p.b;
      far += std::abs(got - want[k]) > 40;
    }
  }
  // The formula drops from 255 to 0 wherever the modulus wraps, and JPEG smears such edges, so 2
  // of the 15 channel comparisons may be off by more than 40.
  EXPECT_LE(far, 2);
  // Deterministic apart from the time.
  EXPECT_EQ(agentProbeFrame(clock)->JPEG, frame->JPEG);
}

TEST(AgentRequestGates, BlockedRuntimeAndEndedContexts) {
  test::TempDir dir("zederez-agent-gates");
  auto lm = models::zederezLocalModels(dir.path());
  // Never prepared: blocked.
  auto r = lockAgentRuntime(*lm, core::Context::background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::is(r.error(), kAgentHardwareUnavailable));

  // Cleared but the caller's context has ended: its error, and nothing is set for preparation.
  lm->updatePrepState([](models::localPrepState& s) { s.blockInference = false; });
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  cancel();
  r = lockAgentRuntime(*lm, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::is(r.error(), core::kCancelled));
  // A caller that gives up says nothing about the runtime, so it must not send the Agent back to
  // preparation.
  EXPECT_FALSE(lm->prepState().needsSetup);

  // Cleared with nothing installed: the start fails and the Agent goes back to preparation.
  auto answer = agentCompletion(*lm, core::Context::background(), "Describe.", "x", {});
  ASSERT_FALSE(answer.ok());
  // Any error but the blocked one shows that the request got past the gate and failed later.
  EXPECT_FALSE(core::is(answer.error(), kAgentHardwareUnavailable));
  EXPECT_TRUE(lm->prepState().needsSetup);
  EXPECT_TRUE(lm->prepState().blockInference);

  // Closing the instance ends requests waiting for their queue place.
  lm->updatePrepState([](models::localPrepState& s) { s.blockInference = false; });
  // Holding the patrol place makes the request below wait, since a context without a role counts
  // as patrol.
  auto place = lm->queue().acquire(core::Context::background(), kRolePatrol);
  ASSERT_TRUE(place.ok());
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    models::closeZederezLocalModels(dir.path());
  });
  answer = agentCompletion(*lm, core::Context::background(), "Describe.", "x", {});
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a joinable
  // thread ends the program.
  closer.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(core::is(answer.error(), core::kCancelled)) << answer.error().text();
}

}  // namespace
}  // namespace zederez::inference
