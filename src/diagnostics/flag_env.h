// Switches read from the environment.
#pragma once

#include <string_view>

namespace zederez::diagnostics {

// True when the variable `name` equals "true" in any letter case (`CAMERAS_MOCK`). The desktop
// switches compare with "true" exactly and do not use this.
bool flagEnv(const char* name);

// The comparison itself: "true" ignoring letter case.
bool flagValue(std::string_view value);

}  // namespace zederez::diagnostics
