// The configuration file: any text parses to variables or an error naming a line. Keys are never
// empty and never hold the characters that end a key.
#include "fuzz_util.h"
#include "runtime/dotenv.h"

using namespace zederez;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto vars = runtime::parseDotenv(fuzz::text(data, size));
  if (!vars.ok()) return 0;
  for (const auto& [key, value] : *vars) {
    FUZZ_CHECK(!key.empty());
    FUZZ_CHECK(key.find_first_of("=\n") == std::string::npos);
  }
  return 0;
}
