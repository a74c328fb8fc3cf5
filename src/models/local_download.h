// Hashing, verification and resumable HTTPS downloads of the local model runtime's files.
//
//   ZCHECK(models::downloadLocalArtifact(ctx, path, a.url, a.sha256, a.size, progress));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"

namespace zederez::models {

// Called with the number of bytes done so far.
using localProgress = std::function<void(int64_t)>;

// Fixed errors of this unit.
extern const core::Error kRegularFileRequired;    // "regular file required"
extern const core::Error kModelSizeMismatch;      // "model size mismatch"
extern const core::Error kModelChecksumMismatch;  // "model checksum mismatch"
extern const core::Error kHTTPSDownloadRequired;  // "HTTPS download required"
extern const core::Error kDownloadRedirect;       // "download redirect prohibited"
extern const core::Error kInvalidDownloadRange;   // "invalid download range"
extern const core::Error kDownloadUnavailable;    // "download unavailable"
extern const core::Error kDownloadTooLarge;       // "download too large"

// Lower-case hex SHA-256 of a regular file ("regular file required" otherwise), read in 256 KiB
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

// The last path element of `url` with its query and fragment dropped: the file name a download is
// kept under.
std::string urlFileName(std::string_view url);

}  // namespace zederez::models
