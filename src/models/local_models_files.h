// The files of the local model runtime: the built-in catalog of runtime archives and model files,
// hashing and verification, resumable HTTPS downloads, finding a resource copy of an archive and
// unpacking a runtime archive under strict rules.
//
//   const auto& cat = models::localModelCatalog();            // built-in, or the test override
//   for (const auto& a : cat.runtime.at(models::localPlatformKey("cpu"))) ...
//   ZCHECK(models::downloadLocalArtifact(ctx, path, a.url, a.sha256, a.size, progress));
//   ZCHECK(models::extractLocalRuntime(archivePath, tempDir));
#pragma once

#include "models/local_catalog.h"
#include "models/local_download.h"
#include "models/local_extract.h"
#include "models/local_resources.h"
