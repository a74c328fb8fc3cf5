/*
 * Builds the camera agent and its chat worker around one shared SyncBoard. Update writes the sync
 * record to the board, and the agent holds a pointer to the same board through its options. Both
 * parts share ownership, so the board lives as long as either.
 */
#include "runtime/camera_agent_part.h"

#include "inference/camera_agent_model.h"
#include "models/local_models.h"

namespace zederez::runtime {

AgentPart::AgentPart(std::shared_ptr<memory::SyncBoard> board, agent::cameraAgentOptions options)
    : board_(std::move(board)), agent_([&] {
        // The parameter has been moved from by now; board_ is declared before agent_, so it is
        // already set here.
        options.board = board_.get();
        return std::move(options);
      }()) {}

std::optional<PatrolStamp> AgentPart::lastPatrol(const std::string& cameraId) {
  // Copies the agent's stamp field by field into the run loop's own type.
  auto s = agent_.lastPatrol(cameraId);
  if (!s) return std::nullopt;
  return PatrolStamp{s->revision, s->epoch, s->at};
}

void SyncBoardChat::Update(const link::Sync& sync) {
  std::lock_guard lock(board_->lock());
  board_->setCurrent(sync);
}

AgentParts makeAgentPart(const agentZederez& zederez) {
  auto board = std::make_shared<memory::SyncBoard>();
  agent::cameraAgentOptions options;
  options.dataDir = zederez.dataDir;
  // Without media, or when it offers no command media, options.frames stays as
  // default-constructed.
  if (commands::CommandMedia* m = zederez.media ? zederez.media->commandMedia() : nullptr) {
    // The lambda holds a plain pointer, so the command media must outlive the agent.
    options.frames = [m](const std::string& id) { return m->FrameAfter(id, core::WallTime{}); };
  }
  options.infer = inference::localAgentInference(models::zederezLocalModels(zederez.dataDir));
  AgentParts parts;
  parts.chat = std::make_unique<SyncBoardChat>(board);
  parts.agent = std::make_unique<AgentPart>(board, std::move(options));
  return parts;
}

}  // namespace zederez::runtime
