// Finding a verified resource copy of a runtime archive shipped with the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"

namespace zederez::models {

// Resource directories searched for runtime archives shipped with the program (beside the
// executable, symbolic links resolved). Empty without a known program path.
const std::vector<std::string>& localResourceDirs();
// Replaces the resource directories (tests); an empty optional restores the computed ones.
void setLocalResourceDirsForTest(std::vector<std::string> dirs);

// The path of a verified resource copy of the archive at `url`, or empty. The built-in override
// table may name another checksum and size for the resource copy of a catalog archive.
std::string localBundledArchive(const core::Context& ctx, const std::string& url,
                                const std::string& sha256, int64_t size);

}  // namespace zederez::models
