// The run loop's view of the Agent's local runtime: the hardware report and the download progress
// of preparation, read from the data directory's `localModels`.
//
//   AgentHardwarePart hardware(dataDir);
//   cfg.parts.localModels = &hardware;   // must outlive the attempt
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "models/local_models.h"
#include "runtime/run_parts.h"

namespace zederez::runtime {

class AgentHardwarePart final : public LocalModels {
 public:
  explicit AgentHardwarePart(const std::string& dataDir);
  link::agentHardwareReport hardwareReport(const std::string& agentState) override;
  std::optional<double> downloadProgress() override;

 private:
  std::shared_ptr<models::localModels> lm_;
};

}  // namespace zederez::runtime
