/*
 * Digests come from OpenSSL's one-shot EVP call as raw bytes, which the hex variants and the
 * comparison build on.
 */
#include "core/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/encoding.h"

namespace zederez::core {
namespace {

std::string digest(const EVP_MD* md, std::string_view in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string sha256(std::string_view bytes) { return digest(EVP_sha256(), bytes); }

std::string sha256Hex(std::string_view bytes) { return hexEncode(sha256(bytes)); }

std::string md5Hex(std::string_view bytes) { return hexEncode(digest(EVP_md5(), bytes)); }

// CRYPTO_memcmp takes a single length for both sides; hashing first makes each side 32 bytes,
// whatever the lengths of the inputs.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  std::string ha = sha256(a), hb = sha256(b);
  return CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

}  // namespace zederez::core
