// Byte-to-text encodings shared by every unit: standard and URL-safe Base64 (RFC 4648) and
// lower-case hex.
//
//   std::string header = "Basic " + core::base64Encode(user + ":" + pass);
//   std::string der = ZTRY(core::base64Decode(pemBody));   // strict: one canonical form only
//   std::string key = core::base64URLEncode(core::randomBytes(32));   // no "=" padding
//   std::string id = core::hexEncode(digest);                 // "00ff10..."
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace zederez::core {

// Standard alphabet with "=" padding.
std::string base64Encode(std::string_view bytes);
// Strict inverse of base64Encode: a length that is not a multiple of four, a character outside
// the alphabet (white space included), misplaced padding or non-zero trailing bits are an error
// ("invalid base64 data"), so whatever decodes has exactly one encoding.
Result<std::string> base64Decode(std::string_view text);
// URL- and file-name-safe alphabet ("-" and "_"), without padding.
std::string base64URLEncode(std::string_view bytes);

// Lower-case hex of arbitrary bytes, two digits a byte.
std::string hexEncode(std::string_view bytes);

}  // namespace zederez::core
