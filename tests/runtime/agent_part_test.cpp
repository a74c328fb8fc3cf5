// The run loop's report of the Agent's runtime comes from the data directory's localModels.
#include "runtime/agent_part.h"

#include <gtest/gtest.h>

#include "models/local_models.h"
#include "support/temp_dir.h"

namespace zederez::runtime {
namespace {

TEST(AgentHardwarePart, ReportsWhatPreparationRecorded) {
  test::TempDir dir("zederez-agent-part");
  AgentHardwarePart part(dir.path());
  EXPECT_EQ(part.hardwareReport("installing"), link::agentHardwareReport{});
  EXPECT_FALSE(part.downloadProgress().has_value());

  // The same instance as everyone else's for this data directory.
  auto lm = models::zederezLocalModels(dir.path());
  lm->recordHardware(models::localHardware{.GPU = "nvidia", .GPUName = "NVIDIA Test"});
  lm->updatePrepState([](models::localPrepState& s) {
    s.agentDownload = 0.375;
    s.appliedMode = "gpu";
    s.hardwareIssue = "disk_space";
    s.agentBackend = "cpu";
  });
  link::agentHardwareReport want;
  want.gpuAvailable = true;  // the built-in catalog has this computer's CUDA build
  want.gpuName = "NVIDIA Test";
  want.appliedMode = "gpu";
  want.issue = "disk_space";
  // "ready" without a running process reports no active backend.
  EXPECT_EQ(part.hardwareReport("ready"), want);
  EXPECT_EQ(part.downloadProgress(), 0.375);
  models::closeZederezLocalModels(dir.path());
}

}  // namespace
}  // namespace zederez::runtime
