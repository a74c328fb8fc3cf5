// Every instruction text the Agent sends to its model, byte for byte, in one place. The senders
// use these constants, and the request builder recognises a request's kind by comparing the
// instruction with them exactly: a text that differs by one byte is sent as a plain request.
#pragma once

#include <string>
#include <string_view>

namespace zederez::inference {

// Describing frames (patrol, camera choice, live looks); a plain request. (230 bytes)
extern const std::string_view kObservationInstruction;
// "agent_decision": whether a situation deserves attention. (1309 bytes)
extern const std::string_view kDecisionInstruction;
// "visible_subject": does an observation describe the candidate's subject. (314 bytes)
extern const std::string_view kVisibilityInstruction;
// "verify": answering questionsToVerify on a clip. (1095 bytes)
extern const std::string_view kVerificationInstruction;
// "verify_saved_request": did a saved request apply in a clip. (378 bytes)
extern const std::string_view kSavedRequestInstruction;
// Camera choice: a JSON object naming the camera. (147 bytes)
extern const std::string_view kCameraChoiceInstruction;
// "action_requests": which delivery a standing instruction asks for. (400 bytes)
extern const std::string_view kDeliveryInstruction;
// "watch_clip": which recorded interval to inspect. (604 bytes)
extern const std::string_view kWatchClipInstruction;
// "request_supported": does a camera report meet a request. (314 bytes)
extern const std::string_view kRequestSupportedInstruction;
// "watcher_disposition": the basis of the final visual evidence. (415 bytes)
extern const std::string_view kWatcherDispositionInstruction;
// "journal_query": scope, period and terms of a question. (504 bytes)
extern const std::string_view kJournalQueryInstruction;
// Search plan: dates and cameras of a journal question. (278 bytes)
extern const std::string_view kSearchPlanInstruction;
// "chat_intent": answer, save or both. (519 bytes)
extern const std::string_view kChatIntentInstruction;
// Clause copy: the standing instruction copied from a message. (187 bytes)
extern const std::string_view kClauseCopyInstruction;
// "excerpt_use": whether a selected clause is a real instruction. (337 bytes)
extern const std::string_view kVetoInstruction;
// The answer composition without journal observations; a plain request. (419 bytes)
extern const std::string_view kGeneralAnswerInstruction;

// The journal answer instruction: "Reply in Polish ..." when `locale` is exactly "pl", else
// "Reply in English ..."; a plain request.
std::string journalAnswerInstruction(std::string_view locale);

// The probe of agent preparation: one word about the generated image.
inline constexpr std::string_view kProbeInstruction = "Answer in one word.";
inline constexpr std::string_view kProbeUserText = "Can you see this image?";

}  // namespace zederez::inference
