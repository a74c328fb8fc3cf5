/*
 * Turns an archive's URL, checksum and size into the path of a verified file in one of the
 * resource directories. localBundledArchive first lets the built-in table replace the expected
 * checksum and size, then tries the URL's file name in each directory in turn and returns the
 * first path that passes verifyLocalArtifact. The directories are worked out once from the
 * executable's real location, unless a list set by hand stands in for them. Finding nothing gives
 * an empty string, not an error.
 */
#include "models/local_resources.h"

#include <limits.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/files.h"
#include "models/local_download.h"
#include "models/local_extract.h"

namespace zederez::models {

using core::Error;
using core::Result;

namespace {

// Resource copies of catalog archives that differ from the published ones, keyed by the
// catalog's checksum.
constexpr std::string_view kBundledOverrides = R"json({
 "d1e6c9ddcaed9a3b1bb8f3d946bdb3481c7b919357a4029dcb747762397f1da5":
  {"url": "https://github.com/ggml-org/llama.cpp/releases/download/b11960/llama-b11960-bin-macos-x64.tar.gz", "sha256": "0991bc5fbcd388797f67aa04e4f9616eb44f93348f2859b77860ac8e68fb5943", "size": 12605388},
 "58e5a5e1d7c2bf66cedd9c29e0323f3e570660a70a1e2156d32eed08f4cc1e3c":
  {"url": "https://github.com/ggml-org/llama.cpp/releases/download/b11960/llama-b11960-bin-macos-arm64.tar.gz", "sha256": "f88a9b5a87c9c3105baf66e92143caf79f6625bdfa9f3f465f684abc7d8ac3b4", "size": 16464926}
})json";

std::mutex resourceMu;
std::optional<std::vector<std::string>> resourceOverride;  // guarded by resourceMu

// A failed readlink or realpath gives an empty list, so a later search has nowhere to look. For a
// program at /opt/z/bin/app the first directory is /opt/z/bin/local-runtime.
std::vector<std::string> computeResourceDirs() {
  char buf[PATH_MAX];
  // readlink does not terminate its result, so one byte is kept back for the zero written below.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  char real[PATH_MAX];
  if (!::realpath(buf, real)) return {};
  std::string dir = core::dirName(real);
  // Beside the program, then the installed data folder (the counterpart of an app bundle's
  // Resources folder).
  return {dir + "/local-runtime", cleanLocalPath(dir + "/../share/zederez/local-runtime")};
}

}  // namespace

const std::vector<std::string>& localResourceDirs() {
  static const std::vector<std::string> computed = computeResourceDirs();
  std::lock_guard lock(resourceMu);
  if (resourceOverride) return *resourceOverride;
  return computed;
}

void setLocalResourceDirsForTest(std::vector<std::string> dirs) {
  std::lock_guard lock(resourceMu);
  // An empty list means "drop the override", so it cannot stand for "no directories at all".
  if (dirs.empty()) {
    resourceOverride.reset();
  } else {
    resourceOverride = std::move(dirs);
  }
}

std::string localBundledArchive(const core::Context& ctx, const std::string& url,
                                const std::string& sha256, int64_t size) {
  std::string wantSHA = sha256;
  int64_t wantSize = size;
  try {
    auto table = nlohmann::json::parse(kBundledOverrides);
    if (auto row = table.find(sha256); row != table.end()) {
      // A row found by checksum but listing another URL ends the search; it does not fall back to
      // the caller's values.
      if (row->value("url", std::string()) != url) return {};
      std::string s = row->value("sha256", std::string());
      int64_t z = row->value("size", int64_t{0});
      // An incomplete row is ignored and the caller's checksum and size stay in force.
      if (s.size() == 64 && z > 0) {
        wantSHA = s;
        wantSize = z;
      }
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  const std::string name = urlFileName(url);
  if (name.empty()) return {};
  // The search works on a copy, so the mutex is not held while files are verified.
  std::vector<std::string> dirs;
  {
    const auto& d = localResourceDirs();
    std::lock_guard lock(resourceMu);
    dirs = d;
  }
  for (const auto& dir : dirs) {
    std::string candidate = dir + "/" + name;
    if (verifyLocalArtifact(ctx, candidate, url, wantSHA, wantSize).ok()) return candidate;
  }
  return {};
}

}  // namespace zederez::models
