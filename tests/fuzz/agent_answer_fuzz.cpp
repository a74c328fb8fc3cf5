// The model server's answers and the Agent's request bodies built from user texts: an accepted
// answer is a clean final text, and a body that builds is one JSON object with its schema.
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "fuzz_util.h"
#include "inference/agent_hardware.h"
#include "inference/camera_agent_model.h"
#include "inference/instructions.h"

using namespace zederez;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::text(data, size);

  // An answer body as the runtime sends it, cut at the read limit.
  auto answer = inference::readAgentAnswer(in.substr(0, 32768));
  if (answer.ok()) {
    FUZZ_CHECK(!answer->empty());
    FUZZ_CHECK(answer->find("<think>") == std::string::npos);
    FUZZ_CHECK(*answer == core::trim(*answer));
  }
  auto final = inference::agentFinalText(in);
  if (final.ok()) FUZZ_CHECK(!final->empty() && *final == core::trim(*final));

  // A device listing.
  for (const char* backend : {"cuda", "metal"}) {
    auto device = inference::agentDeviceFromList(in, backend);
    if (device.ok()) {
      FUZZ_CHECK(!device->empty());
      FUZZ_CHECK(device->find_first_of(" \t:") == std::string::npos);
    }
  }

  // The input as the user text of every kind that builds its schema from it.
  for (std::string_view instruction :
       {inference::kDeliveryInstruction, inference::kJournalQueryInstruction,
        inference::kWatcherDispositionInstruction, inference::kWatchClipInstruction,
        inference::kVerificationInstruction}) {
    auto body = inference::agentRequestBody(1, instruction, in, {});
    if (!body.ok()) continue;
    auto j = nlohmann::json::parse(*body, nullptr, false);
    FUZZ_CHECK(j.is_object());
    FUZZ_CHECK(j["response_format"]["type"] == "json_schema");
    FUZZ_CHECK(j["id_slot"] == 1);
  }
  return 0;
}
