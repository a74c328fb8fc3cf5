// Unpacking a runtime archive under strict rules.
//
//   ZCHECK(models::extractLocalRuntime(archivePath, tempDir));
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace zederez::models {

// Fixed errors of this unit.
extern const core::Error kUnsafeArchivePath;       // "unsafe archive path"
extern const core::Error kRuntimeArchiveTooLarge;  // "runtime archive too large"
extern const core::Error kZipSymlink;              // "zip symlink prohibited"
extern const core::Error kUnsupportedEntry;        // "unsupported archive entry"
extern const core::Error kUnresolvedLibrary;       // "unresolved runtime library"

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

}  // namespace zederez::models
