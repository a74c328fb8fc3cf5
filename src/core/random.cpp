/*
 * Both text forms draw on randomBytes, so its abort on failure covers them and neither has an
 * error to return.
 */
#include "core/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/encoding.h"

namespace zederez::core {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("random generator failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string randomHex(size_t nBytes) { return hexEncode(randomBytes(nBytes)); }

std::string newUUID() {
  std::string b = randomBytes(16);
  // The version digit replaces the high half of byte 6, so 0xAB becomes 0x4B; byte 8 gets top bits
  // 10, so 0xFF becomes 0xBF.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = hexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace zederez::core
