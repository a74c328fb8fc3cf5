/*
 * Joins the contents of the regular files below a directory into one searchable string, skipping
 * unreadable files and ending the walk at an iteration error.
 */
#include "memory/memory_fixture.h"

#include <filesystem>

namespace zederez::test {

std::string allBytesUnder(const std::string& root) {
  std::string all;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto bytes = core::readFile(it->path().string());
    if (bytes.ok()) all += *bytes;
  }
  return all;
}

}  // namespace zederez::test
