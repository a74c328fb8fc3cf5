/*
 * Answers the run loop's hardware and download questions from one localModels object, which the
 * constructor obtains for the data directory and both methods use.
 */
#include "runtime/agent_part.h"

#include "inference/agent_hardware.h"

namespace zederez::runtime {

AgentHardwarePart::AgentHardwarePart(const std::string& dataDir)
    : lm_(models::zederezLocalModels(dataDir)) {}

link::agentHardwareReport AgentHardwarePart::hardwareReport(const std::string& agentState) {
  return inference::hardwareReport(*lm_, agentState);
}

std::optional<double> AgentHardwarePart::downloadProgress() {
  return lm_->prepState().agentDownload;
}

}  // namespace zederez::runtime
