// Randomness from the operating system's generator (OpenSSL's RAND_bytes), for keys, passwords,
// nonces and identifiers.
//
//   std::string nonce = core::randomBytes(12);
//   std::string password = core::randomHex(32);   // 64 hex digits
//   std::string id = core::newUUID();             // "0f8fad5b-d9cb-469f-a165-70867728950e"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zederez::core {

// `n` random bytes. Aborts the process when the generator fails: nothing sound can go on.
std::string randomBytes(size_t n);
// `nBytes` random bytes as 2·nBytes lower-case hex digits.
std::string randomHex(size_t nBytes);
// A random (version 4) UUID in its lower-case 36-character form.
std::string newUUID();

}  // namespace zederez::core
