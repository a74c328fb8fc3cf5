#include "runtime/flag_env.h"

#include <cstdlib>

namespace zederez::runtime {

bool flagValue(std::string_view value) {
  constexpr std::string_view kTrue = "true";
  if (value.size() != kTrue.size()) return false;
  for (size_t i = 0; i < value.size(); i++) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

bool flagEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && flagValue(value);
}

}  // namespace zederez::runtime
