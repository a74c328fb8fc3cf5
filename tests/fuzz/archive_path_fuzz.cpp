// Entry names of runtime archives: an accepted name always lands inside the base directory.
#include "fuzz_util.h"
#include "models/local_models_files.h"

using namespace zederez;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name = fuzz::text(data, size);
  const std::string base = "/var/lib/zederez/runtime";
  (void)models::cleanLocalPath(name);
  auto path = models::safeArchivePath(base, name);
  if (!path.ok()) return 0;
  std::string clean = models::cleanLocalPath(*path);
  FUZZ_CHECK(clean == base || clean.rfind(base + "/", 0) == 0);
  return 0;
}
