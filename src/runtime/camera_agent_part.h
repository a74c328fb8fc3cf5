// The run loop's camera agent and the chat worker's share of it: `agent::cameraAgent` behind the
// run loop's `CameraAgent` interface, and the sync record it reads from the chat worker's board.
//
//   cfg.parts.makeAgent = runtime::makeAgentPart;
//
// Until the chat connection is part of this build, the chat worker only keeps the sync record
// that the Agent reads (its `Start` and `Close` do nothing).
#pragma once

#include <memory>

#include "agent/camera_agent.h"
#include "memory/memory_store.h"
#include "runtime/run_parts.h"

namespace zederez::runtime {

class AgentPart final : public CameraAgent {
 public:
  AgentPart(std::shared_ptr<memory::SyncBoard> board, agent::cameraAgentOptions options);

  std::string status() override { return agent_.status(); }
  std::optional<PatrolStamp> lastPatrol(const std::string& cameraId) override;
  void cleanup(const link::Sync& sync) override { agent_.cleanup(sync); }
  void runPatrol(const core::Context& ctx, bool startWatcher) override {
    agent_.runPatrol(ctx, startWatcher);
  }
  void expireJournals(core::WallTime now) override { agent_.expireJournals(now); }

  agent::cameraAgent& agent() { return agent_; }

 private:
  std::shared_ptr<memory::SyncBoard> board_;  // outlives agent_
  agent::cameraAgent agent_;
};

// The chat worker's sync record: `Update` stores it on the board under its lock.
class SyncBoardChat final : public ChatWorker {
 public:
  explicit SyncBoardChat(std::shared_ptr<memory::SyncBoard> board) : board_(std::move(board)) {}
  void Update(const link::Sync& sync) override;
  void Start(const core::Context&) override {}
  void Close() override {}

 private:
  std::shared_ptr<memory::SyncBoard> board_;
};

// `MakeAgent` of this build: frames from the media manager's frame store (none without one), the
// local model runtime of the data directory, memory under the data directory, the process-wide
// sealer.
AgentParts makeAgentPart(const agentZederez& zederez);

}  // namespace zederez::runtime
