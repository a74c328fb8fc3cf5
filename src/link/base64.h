// Base64 now lives in the core (core/encoding.h); this name stays for code that still includes it.
#pragma once

#include "core/encoding.h"

namespace zederez::link {

using core::base64Decode;
using core::base64Encode;

}  // namespace zederez::link
