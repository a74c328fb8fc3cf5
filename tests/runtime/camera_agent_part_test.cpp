// The run loop's agent part: the sync the chat worker is handed reaches the camera agent, and the
// run loop's clean-up and journal expiry calls reach its memory and journal files.
#include "runtime/camera_agent_part.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "memory/camera_agent_journal.h"
#include "memory/camera_agent_memory.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zederez::runtime {
namespace {

using namespace std::chrono_literals;

link::Record<link::Camera> cam(int64_t revision) {
  link::Record<link::Camera> c;
  c.id = "c1";
  c.revision = revision;
  c.data.connectorId = "zed-1";
  c.data.name = "Porch";
  c.data.enabled = true;
  return c;
}

TEST(AgentPart, RunLoopCallsReachTheAgentsFiles) {
  test::TempDir keys;
  test::ScopedEnv keystore("ZEDEREZ_KEYSTORE_DIR", keys.file("keys"));
  test::TempDir dir;
  AgentParts made = makeAgentPart(agentZederez{dir.path(), nullptr, nullptr});
  ASSERT_TRUE(made.chat && made.agent);
  EXPECT_EQ(made.agent->status(), "available");

  // The same parts, with the agent record at hand to write what patrol would write.
  auto board = std::make_shared<memory::SyncBoard>();
  agent::cameraAgentOptions options;
  options.dataDir = dir.path();
  auto part = std::make_unique<AgentPart>(board, std::move(options));
  AgentParts parts;
  parts.chat = std::make_unique<SyncBoardChat>(board);
  agent::cameraAgent& agent = part->agent();
  parts.agent = std::move(part);

  link::Sync sync;
  sync.zederezAgent = link::ZederezAgentGrant{{}, "zed-1", 7};
  sync.cameras = {cam(3)};
  sync.agentCameras = {{"c1", {false, 7}}};
  parts.chat->Update(sync);

  const core::WallTime seen = core::systemClock().now() - 1min;
  agent.recordAgentObservation(7, seen, "A parcel on the step.", std::nullopt, cam(3));
  const auto touch = [](memory::agentMemory&) { return true; };
  ASSERT_TRUE(agent.mem(6, touch, cam(3)).ok());
  const std::string journal = memory::memoryPath(dir.path(), 7, cam(3)) + ".journal";
  const std::string camDir = core::joinPath(journal, memory::journalCamera(3, "c1"));
  const std::string day = core::joinPath(camDir, memory::journalDay(seen));
  ASSERT_TRUE(core::exists(day));

  parts.agent->cleanup(sync);
  EXPECT_FALSE(core::exists(memory::memoryPath(dir.path(), 6, cam(3))));  // another epoch
  EXPECT_TRUE(core::exists(day));

  parts.agent->expireJournals(core::systemClock().now() + 31 * 24h);
  EXPECT_FALSE(core::exists(day));

  sync.cameras = {cam(4)};
  parts.chat->Update(sync);
  parts.agent->cleanup(sync);
  EXPECT_FALSE(core::exists(camDir));  // the camera's old revision
  parts.agent->cleanup(link::Sync{});
  EXPECT_FALSE(core::exists(journal));
}

}  // namespace
}  // namespace zederez::runtime
