/*
 * Treats an environment variable as an on/off switch: unset, empty or anything but a case-folded
 * "true" means off.
 */
#include "runtime/flag_env.h"

#include <cstdlib>

#include "core/text.h"

namespace zederez::runtime {

bool flagValue(std::string_view value) { return core::equalFold(value, "true"); }

bool flagEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && flagValue(value);
}

}  // namespace zederez::runtime
