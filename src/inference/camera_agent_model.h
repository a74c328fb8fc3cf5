// The Agent's model requests against the local runtime: how a request waits its turn, how the
// runtime is made to run the agent's model, how the body is built (with the request kinds that are
// recognised by their instruction text), the HTTP exchange and the checks of the answer.
//
//   auto lm = models::zederezLocalModels(dataDir);
//   inference::agentInference infer = inference::localAgentInference(lm);
//   auto text = infer(ctx, instruction, userText, frames);
//
// Lock order of a request: its role's queue place, then runtimeMu shared (for the whole HTTP
// exchange), then the instance's small lock briefly. Preparation and restarts take runtimeMu
// exclusively, so they wait for requests in flight.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "inference/inference.h"
#include "models/local_models.h"

namespace zederez::inference {

// The request kinds, each recognised by its exact instruction text.
enum class requestKind {
  plain,  // any other instruction: default messages, temperature 0.1, no response format
  chatIntent,
  clauseCopy,
  excerptUse,
  actionRequests,
  agentDecision,
  journalQuery,
  visibleSubject,
  requestSupported,
  watcherDisposition,
  watchClip,
  chooseCamera,
  searchPlan,
  verifySavedRequest,
  verify,
};

// The kind whose instruction is exactly `instruction`, else plain.
requestKind recogniseRequestKind(std::string_view instruction);
// A stable name: the schema name ("chat_intent", ...), or "clause_copy", "choose_camera",
// "search_plan", "plain" for the kinds without one.
std::string_view requestKindName(requestKind kind);

// The JSON body of one chat-completions request (compact text). Kinds that build their schema from
// the user text fail with the JSON error when it does not parse for that kind.
core::Result<std::string> agentRequestBody(int role, std::string_view instruction,
                                           std::string_view userText,
                                           const std::vector<UploadFrame>& frames);

// Reads an answer body (at most its first 32768 bytes are given) into the final text: exactly
// one choice, finish reason "stop", non-empty content, then agentFinalText. Anything else:
// kIncompleteLocalAnswer.
core::Result<std::string> readAgentAnswer(std::string_view body);

// The agent's runtime profile: model and projector files under local-models/lfm3-vl-2b, the
// backend preparation last accepted ("cpu" while none), managed, no probe time.
models::localProfile agentProfile(models::localModels& lm);

// Makes sure the runtime runs the agent's profile and returns with runtimeMu held shared (released
// when the lock goes away). Fails with kAgentHardwareUnavailable while inference is blocked, with
// the context's error once it (or the instance) has ended, or with the start error; a failed start
// (unless the caller's context ended) sends the Agent back through preparation.
core::Result<std::shared_lock<std::shared_mutex>> lockAgentRuntime(models::localModels& lm,
                                                                   const core::Context& ctx);

// Builds, sends and reads one request (the caller holds runtimeMu, shared or exclusively).
core::Result<std::string> requestAgentCompletion(models::localModels& lm, const core::Context& ctx,
                                                 std::string_view instruction,
                                                 std::string_view userText,
                                                 const std::vector<UploadFrame>& frames);

// The whole model call: queue place of the context's role, the runtime lock, the request. Ends
// early when the instance closes. Never retried.
core::Result<std::string> agentCompletion(models::localModels& lm, const core::Context& ctx,
                                          std::string_view instruction, std::string_view userText,
                                          const std::vector<UploadFrame>& frames);

// An agentInference that forwards to agentCompletion of `lm` (kept alive by the function).
agentInference localAgentInference(std::shared_ptr<models::localModels> lm);
// The Zederez's own: agentCompletion of the local runtime of its data directory.
agentInference zederezAgentInference(const std::string& dataDir);

}  // namespace zederez::inference
