// Files. Replacements are atomic: a temporary file in the same directory is written, synced and
// renamed over the target, and removed on every way out that does not rename it.
//
//   ZCHECK(core::makeDirs(dir, 0700));
//   ZCHECK(core::writeFileAtomic(dir + "/pairing.json", bytes, 0600));
//   auto text = ZTRY(core::readFile(dir + "/pairing.json", 1 << 20));
//
// Every failure is a path error (operation, path, cause) from `core::pathError`.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zederez::core {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kSecretMode = 0600;

// Reads a whole file; a file larger than `limit` fails ("read", path, EFBIG).
Result<std::string> readFile(const std::string& path, size_t limit = 64u << 20);

// Writes all of `data` to `fd`, retrying short writes and EINTR; ("write", path, errno) on failure.
Error writeAll(int fd, std::string_view data, const std::string& path);

// Atomic replace with `mode` on the new file. The directory must exist.
Error writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = kSecretMode);

// Removes the temporary files that writeFileAtomic leaves when the process is killed mid-write:
// those of `target` (a file name in `dir`), or with an empty `target` every one in `dir`. Called
// by the owner of the files when it opens them, before it writes any; a missing directory is not
// an error, and entries of another shape (or directories) are left alone.
Error removeStaleTemporaries(const std::string& dir, std::string_view target = {});

// Creates `path` and its missing parents with `mode` (existing directories keep their mode).
Error makeDirs(const std::string& path, mode_t mode = kDirMode);

// Removes a file; a missing file is not an error.
Error removeFile(const std::string& path);
Error removeAll(const std::string& path);
bool exists(const std::string& path);

// Test seam: fail the n-th step of atomic writes to show that no partial file survives.
struct FileFaults {
  std::function<Error(std::string_view step, const std::string& path)>
      hook{};  // "write", "fsync", "rename"
};
void setFileFaults(FileFaults faults);  // empty hook to clear

std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
// Absolute form of `path` against the working directory, lexically cleaned.
std::string absPath(std::string_view path);

}  // namespace zederez::core
