// Which source a camera record streams from: the staged source the workspace selected, else the
// camera's own entry.
#pragma once

#include <string>

#include "link/records.h"

namespace zederez::link {

class Vault;

// Under the vault lock: the entry "prepared:<camera id>:<sourceConfigId>" when `sourceConfigId`
// is set, else the entry under the bare camera id; "" when missing.
std::string configuredSource(Vault& vault, const Record<Camera>& camera);

// The vault key of a source staged by configure command `commandId`.
std::string preparedSourceKey(const std::string& cameraId, const std::string& commandId);

}  // namespace zederez::link
