// Catalog documents (the built-in one or a file named by the environment): what parses meets the
// catalog's own rules.
#include "fuzz_util.h"
#include "models/local_models_files.h"

using namespace zederez;

namespace {

bool lowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void checkArtifacts(const std::map<std::string, std::vector<models::localArtifact>>& table) {
  for (const auto& [key, list] : table) {
    for (const auto& a : list) {
      FUZZ_CHECK(a.url.rfind("https://", 0) == 0);
      FUZZ_CHECK(lowerHex64(a.sha256));
      FUZZ_CHECK(a.size > 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto catalog = models::parseLocalCatalog(fuzz::text(data, size));
  if (!catalog.ok()) return 0;
  checkArtifacts(catalog->runtime);
  checkArtifacts(catalog->models);
  return 0;
}
