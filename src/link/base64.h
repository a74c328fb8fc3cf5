// Standard Base64 (RFC 4648 alphabet with "=" padding), strict on decoding: wrong characters,
// missing or misplaced padding and non-zero trailing bits are errors.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace zederez::link {

std::string base64Encode(std::string_view bytes);
core::Result<std::string> base64Decode(std::string_view text);

}  // namespace zederez::link
