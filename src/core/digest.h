// Message digests and the comparison of secrets.
//
//   std::string pin = core::sha256Hex(certificateDER);     // 64 lower-case hex digits
//   std::string ha1 = core::md5Hex(user + ":" + realm + ":" + pass);   // HTTP Digest
//   if (!core::constantTimeEqual(presented, expected)) return refuse();
#pragma once

#include <string>
#include <string_view>

namespace zederez::core {

// The 32-byte SHA-256 of `bytes`.
std::string sha256(std::string_view bytes);
// SHA-256 and MD5 as lower-case hex.
std::string sha256Hex(std::string_view bytes);
std::string md5Hex(std::string_view bytes);

// Equality of two secrets whose time depends on neither their contents nor their lengths (both
// are hashed first): texts of different lengths differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zederez::core
