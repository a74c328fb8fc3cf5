// Readers shared by the memory and journal decoders (nlohmann headers: .cpp files only).
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "core/result.h"
#include "memory/camera_agent_journal.h"

namespace zederez::memory {

// A JSON list of observations (null: none); a wrong member type is an error.
core::Result<std::vector<agentObservation>> observationsOf(const nlohmann::ordered_json& list);

}  // namespace zederez::memory
