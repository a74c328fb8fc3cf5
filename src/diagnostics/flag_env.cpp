/*
 * Reads boolean switches from the environment; an unset variable is false, and so is "1" or "yes".
 */
#include "diagnostics/flag_env.h"

#include <cstdlib>

#include "core/text.h"

namespace zederez::diagnostics {

bool flagValue(std::string_view value) { return core::equalFold(value, "true"); }

bool flagEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && flagValue(value);
}

}  // namespace zederez::diagnostics
