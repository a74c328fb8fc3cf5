// Runtime archives: any bytes, read as zip or tar, unpack to plain files inside the destination
// or fail; nothing is written beside it and no link is left in the tree.
#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "fuzz_util.h"
#include "models/local_models_files.h"

using namespace zederez;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the format by the archive's name, as the installer does.
  const bool zip = data[0] & 1;
  const std::string root = fuzz::tempDir() + "/a";
  const std::string archive = root + (zip ? "/runtime.zip" : "/runtime.tar.gz");
  const std::string dest = root + "/dest";
  (void)core::removeAll(root);
  fs::create_directories(dest);
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  (void)models::extractLocalRuntime(archive, dest);

  for (const auto& entry : fs::directory_iterator(root))
    FUZZ_CHECK(entry.path() == archive || entry.path() == dest);
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    FUZZ_CHECK(!entry.is_symlink());
    FUZZ_CHECK(entry.is_directory() || entry.is_regular_file());
  }
  (void)core::removeAll(root);
  return 0;
}
