#include "link/source_configuration.h"

#include "link/vault.h"

namespace zederez::link {

std::string preparedSourceKey(const std::string& cameraId, const std::string& commandId) {
  return "prepared:" + cameraId + ":" + commandId;
}

std::string configuredSource(Vault& vault, const Record<Camera>& camera) {
  const std::string key = camera.data.sourceConfigId.empty()
                              ? camera.id
                              : preparedSourceKey(camera.id, camera.data.sourceConfigId);
  return vault.withData([&](Config& c) {
    auto it = c.cameras.find(key);
    return it == c.cameras.end() ? std::string() : it->second;
  });
}

}  // namespace zederez::link
