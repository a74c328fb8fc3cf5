// The built-in catalog of runtime archives and model files of the local model runtime, and the
// platform key that picks a runtime from it.
//
//   const auto& cat = models::localModelCatalog();            // built-in, or the test override
//   for (const auto& a : cat.runtime.at(models::localPlatformKey("cpu"))) ...
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zederez::models {

// One downloadable file: absolute https address, lower-case hex SHA-256, size in bytes.
struct localArtifact {
  std::string url;
  std::string sha256;
  int64_t size = 0;
  bool operator==(const localArtifact&) const = default;
};

// The catalog document: `runtime` maps a platform key ("linux-amd64-cpu") to its archives in
// installation order; `models` maps a model id to its files (the model, then the projector).
struct localCatalog {
  std::map<std::string, std::vector<localArtifact>> runtime;
  std::map<std::string, std::vector<localArtifact>> models;
};

// Fixed error of this unit.
extern const core::Error kInvalidLocalCatalog;  // "invalid local model catalog"

// The environment variable naming a catalog file that replaces the built-in one (development and
// tests only). Same format and the same checks as the built-in catalog.
inline constexpr const char* kLocalCatalogEnv = "ZEDEREZ_LOCAL_CATALOG";

// The runtime release and the one model of this build.
inline constexpr const char* kLocalRuntimeRelease = "b11960";
inline constexpr const char* kLocalModelID = "lfm3-vl-2b";

// Parses and checks a catalog document: every address https, every hash 64 lower-case hex
// digits, every size above 0. Failure: kInvalidLocalCatalog.
core::Result<localCatalog> parseLocalCatalog(std::string_view json);
// The built-in catalog document (JSON text).
std::string_view builtinLocalCatalogJSON();
// The process's catalog, parsed once on first use: the file named by ZEDEREZ_LOCAL_CATALOG when
// set, else the built-in one. A catalog that does not parse stops the process with
// "invalid local model catalog".
const localCatalog& localModelCatalog();

// "<os>-<arch>-" + backend of the build target, e.g. "linux-amd64-cpu".
std::string localPlatformKey(std::string_view backend);
// The installed runtime directory name: "runtime-b11960-" + localPlatformKey(backend).
std::string localRuntimeDirName(std::string_view backend);

}  // namespace zederez::models
