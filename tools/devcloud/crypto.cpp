/*
 * Seals a text in two layers: a fresh AES-256 key encrypts the text, and RSA-OAEP wraps that key
 * for the holder of the private key. Checking and sealing share one key reader, so both apply the
 * same limits to a key. The OpenSSL objects sit in smart pointers that free them on early returns,
 * and the AES key is wiped on the error returns as well as on success.
 */
#include "devcloud/crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "core/encoding.h"
#include "core/random.h"

namespace zederez::devcloud {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr int kMinRsaBits = 2048;
// 64 KiB, which also keeps the length well within the int that BIO_new_mem_buf takes.
constexpr size_t kPemLimit = 64u << 10;

core::Result<Pkey> readPublicKey(std::string_view pem) {
  if (pem.empty() || pem.size() > kPemLimit) return core::Error::New("invalid public key");
  // The BIO reads the caller's text in place, without a copy, so `pem` must stay alive until the
  // key is read.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return core::Error::New("invalid public key");
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return core::Error::New("invalid public key");
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return core::Error::New("public key is not an RSA key");
  }
  if (EVP_PKEY_get_bits(key.get()) < kMinRsaBits) {
    return core::Error::New("public key is shorter than 2048 bits");
  }
  return key;
}

}  // namespace

core::Error checkPublicKey(std::string_view pem) {
  auto key = readPublicKey(pem);
  return key.ok() ? core::Error() : key.error();
}

core::Result<SealedEnvelope> sealEnvelope(std::string_view pem, std::string_view plaintext) {
  Pkey key = ZTRY(readPublicKey(pem));
  std::string aesKey = core::randomBytes(32);
  std::string iv = core::randomBytes(12);
  auto fail = [&aesKey](const char* what) {
    OPENSSL_cleanse(aesKey.data(), aesKey.size());
    return core::Error::New(std::string("seal envelope: ") + what);
  };

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t wrappedLen = 0;
  // These calls report failure as zero or a negative number, hence <= 0. Padding and digests must
  // be set before encrypting. The last call has no output buffer and only asks how much room is
  // needed.
  if (!pctx || EVP_PKEY_encrypt_init(pctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(pctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_encrypt(pctx.get(), nullptr, &wrappedLen,
                       reinterpret_cast<const unsigned char*>(aesKey.data()), aesKey.size()) <= 0) {
    return fail("RSA-OAEP set-up failed");
  }
  std::string wrapped(wrappedLen, '\0');
  if (EVP_PKEY_encrypt(pctx.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &wrappedLen,
                       reinterpret_cast<const unsigned char*>(aesKey.data()), aesKey.size()) <= 0) {
    return fail("RSA-OAEP failed");
  }
  // The second call took wrappedLen as the room available and set it to the bytes written, 256 for
  // a 2048-bit key.
  wrapped.resize(wrappedLen);

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cctx(EVP_CIPHER_CTX_new());
  // GCM adds no padding, so the extra 16 bytes are for the tag: a 5-byte text gives 21 bytes.
  std::string data(plaintext.size() + 16, '\0');
  int len = 0;
  int total = 0;
  // The cipher is chosen first without key or nonce, so that the nonce length is set before the
  // nonce is loaded.
  if (!cctx || EVP_EncryptInit_ex(cctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(cctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(aesKey.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_EncryptUpdate(cctx.get(), reinterpret_cast<unsigned char*>(data.data()), &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return fail("AES-GCM failed");
  }
  total = len;
  // Final completes the tag, so it must run before the tag is read.
  if (EVP_EncryptFinal_ex(cctx.get(), reinterpret_cast<unsigned char*>(data.data()) + total,
                          &len) != 1) {
    return fail("AES-GCM failed");
  }
  total += len;
  if (EVP_CIPHER_CTX_ctrl(cctx.get(), EVP_CTRL_GCM_GET_TAG, 16, data.data() + total) != 1) {
    return fail("AES-GCM tag failed");
  }
  data.resize(static_cast<size_t>(total) + 16);
  OPENSSL_cleanse(aesKey.data(), aesKey.size());
  return SealedEnvelope{core::base64Encode(wrapped), core::base64Encode(iv),
                        core::base64Encode(data)};
}

}  // namespace zederez::devcloud
