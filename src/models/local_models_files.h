// The files of the local model runtime: the built-in catalog of runtime archives and model files,
// hashing and verification, resumable HTTPS downloads, finding a resource copy of an archive and
// unpacking a runtime archive under strict rules.
//
//   const auto& cat = models::localModelCatalog();            // built-in, or the test override
//   for (const auto& a : cat.runtime.at(models::localPlatformKey("cpu"))) ...
//   ZCHECK(models::downloadLocalArtifact(ctx, path, a.url, a.sha256, a.size, progress));
//   ZCHECK(models::extractLocalRuntime(archivePath, tempDir));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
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

// Called with the number of bytes done so far.
using localProgress = std::function<void(int64_t)>;

// Fixed errors of this unit.
extern const core::Error kInvalidLocalCatalog;     // "invalid local model catalog"
extern const core::Error kRegularFileRequired;     // "regular file required"
extern const core::Error kModelSizeMismatch;       // "model size mismatch"
extern const core::Error kModelChecksumMismatch;   // "model checksum mismatch"
extern const core::Error kHTTPSDownloadRequired;   // "HTTPS download required"
extern const core::Error kDownloadRedirect;        // "download redirect prohibited"
extern const core::Error kInvalidDownloadRange;    // "invalid download range"
extern const core::Error kDownloadUnavailable;     // "download unavailable"
extern const core::Error kDownloadTooLarge;        // "download too large"
extern const core::Error kUnsafeArchivePath;       // "unsafe archive path"
extern const core::Error kRuntimeArchiveTooLarge;  // "runtime archive too large"
extern const core::Error kZipSymlink;              // "zip symlink prohibited"
extern const core::Error kUnsupportedEntry;        // "unsupported archive entry"
extern const core::Error kUnresolvedLibrary;       // "unresolved runtime library"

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

// Lower-case hex SHA-256 of a regular file ("regular file required" otherwise), read in 1 MiB
// blocks with the context checked before each; `progress` gets the running total each time it
// crosses a multiple of 64 MiB and once at the end.
core::Result<std::string> hashLocalFileProgress(const core::Context& ctx, const std::string& path,
                                                const localProgress& progress = nullptr);

// Size must equal `size` ("model size mismatch"), then the hash `sha256` ("model checksum
// mismatch").
core::Error verifyLocalArtifact(const core::Context& ctx, const std::string& path,
                                const std::string& url, const std::string& sha256, int64_t size);

// Ensures `path` holds exactly the artefact: https only, resumes from `path.part` with a Range
// request, bounded by `size`, verified by size and hash before it is renamed into place. An
// interrupted transfer keeps `path.part` for the next call.
core::Error downloadLocalArtifact(const core::Context& ctx, const std::string& path,
                                  const std::string& url, const std::string& sha256, int64_t size,
                                  const localProgress& progress = nullptr);

// Bytes still to fetch: 0 when `path` has exactly `size` bytes; else `size` minus the length of
// `path.part` when that is shorter than `size`; else `size`.
int64_t localRemaining(const std::string& path, const std::string& url, const std::string& sha256,
                       int64_t size);

// Resource directories searched for runtime archives shipped with the program (beside the
// executable, symbolic links resolved). Empty without a known program path.
const std::vector<std::string>& localResourceDirs();
// Replaces the resource directories (tests); an empty optional restores the computed ones.
void setLocalResourceDirsForTest(std::vector<std::string> dirs);

// The path of a verified resource copy of the archive at `url`, or empty. The built-in override
// table may name another checksum and size for the resource copy of a catalog archive.
std::string localBundledArchive(const core::Context& ctx, const std::string& url,
                                const std::string& sha256, int64_t size);

// The joined path of archive entry `name` inside `base`, or "unsafe archive path" for a name
// with a colon, a leading slash, or one that climbs out of `base`. Backslashes count as slashes.
core::Result<std::string> safeArchivePath(const std::string& base, std::string_view name);

// Unpacks `archive` (".zip" by name, otherwise gzip-compressed tar) into the existing empty
// directory `dest`: plain files only, created exclusively with mode 0700, 4 GiB in all; tar
// symbolic links become copies of their targets. On error whatever this archive added directly
// inside `dest` is removed again.
core::Error extractLocalRuntime(const std::string& archive, const std::string& dest);

// Lexically cleaned path (".", ".." and repeated slashes resolved), as used for comparisons.
std::string cleanLocalPath(std::string_view path);

// The last path element of `url` with its query and fragment dropped: the file name a download is
// kept under.
std::string urlFileName(std::string_view url);

}  // namespace zederez::models
