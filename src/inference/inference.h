// The one call through which all Agent code asks the vision-language model something, and the
// types it is made of: the frames sent with a request, the request role carried in the context,
// and the fixed errors of an answer.
//
//   // The Zederez's own (camera_agent_model.h); tests hand in any function of this type.
//   inference::agentInference infer = inference::zederezAgentInference(dataDir);
//   auto chatCtx = inference::withAgentRole(ctx, inference::kRoleChat);
//   auto answer = infer(chatCtx, inference::kChatIntentInstruction, message, {});
//   if (!answer.ok()) ...;  // the step decides what a failure means; nothing is retried
//
// This header depends on core only, so that every Agent unit can hold an `agentInference`
// without knowing what stands behind it (the local runtime, or a fake in tests).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"

namespace zederez::inference {

// One frame as it goes to the model: the capture time and the JPEG as standard Base64 text.
// `ZoneOffsetMinutes` is the offset of the zone the time is shown in (0: UTC, shown as "Z").
struct UploadFrame {
  core::WallTime At{};
  std::string JPEG{};  // standard Base64 of the JPEG bytes, not the raw bytes
  int ZoneOffsetMinutes = 0;
  bool operator==(const UploadFrame&) const = default;
};

// The request roles. Each role has its own queue place and its own runtime slot (`id_slot`), so
// at most one request per role is in flight and each keeps its own prompt cache.
inline constexpr int kRolePatrol = 0;   // the default when a context carries no role
inline constexpr int kRoleWatcher = 1;  // the Watcher's review of recorded intervals
inline constexpr int kRoleChat = 2;

// The context key under which the role travels.
struct roleContextKey {
  using Type = int;
};
// A context that carries `role`.
inline core::Context withAgentRole(const core::Context& ctx, int role) {
  return ctx.withValue<roleContextKey>(role);
}
// The role of a request: the context's, or patrol when it carries none.
inline int agentRole(const core::Context& ctx) {
  const int* role = ctx.value<roleContextKey>();
  return role ? *role : kRolePatrol;
}

// The model call: (context, instruction text, user text, frames) -> the model's final answer.
// Safe to call from any number of tasks at once.
using agentInference = std::function<core::Result<std::string>(
    const core::Context& ctx, std::string_view instruction, std::string_view userText,
    const std::vector<UploadFrame>& frames)>;

// Fixed errors of a model call.
extern const core::Error kAgentHardwareUnavailable;  // "Agent hardware is unavailable"
extern const core::Error kLocalAgentUnavailable;     // "local agent unavailable"
extern const core::Error kIncompleteLocalAnswer;     // "incomplete local answer"

// The answer without its reasoning: what follows the last "</think>", trimmed. Empty, or still
// holding "<think>" (an unclosed reasoning block): kIncompleteLocalAnswer.
core::Result<std::string> agentFinalText(std::string_view content);

// The frame's time label: "2026-01-02T03:04:05.120Z", or with "+02:00" for another zone.
std::string frameTimeLabel(const UploadFrame& frame);

}  // namespace zederez::inference
