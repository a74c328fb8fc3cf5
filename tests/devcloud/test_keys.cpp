/*
 * Makes throwaway RSA keys with OpenSSL and opens envelopes sealed to them, so a test can hand out
 * a public PEM and later read back what was encrypted for it. The constructor generates the pair
 * and caches its PEM; open() then decodes the three Base64 members, unwraps the AES key with the
 * private key and decrypts the data with it. A failing step returns an error at once, so plaintext
 * comes back only after the GCM tag has verified.
 */
#include "test_keys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "core/encoding.h"

namespace zederez::devcloud::test {

namespace {

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own buffer, so the bytes are copied before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}


}  // namespace

struct TestKey::Impl {
  EVP_PKEY* key = nullptr;
};

TestKey::TestKey(int bits) : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!impl_->key) throw std::runtime_error("RSA key generation failed");
  publicPem_ = pemOf(impl_->key);
}

// Impl is complete only in this file, so the destructor has to be defined here for unique_ptr to
// delete it.
TestKey::~TestKey() { EVP_PKEY_free(impl_->key); }

core::Result<std::string> TestKey::open(std::string_view key64, std::string_view iv64,
                                        std::string_view data64) const {
  std::string wrapped = ZTRY(core::base64Decode(key64));
  std::string iv = ZTRY(core::base64Decode(iv64));
  std::string data = ZTRY(core::base64Decode(data64));
  if (iv.size() != 12) return core::Error::New("nonce is not 12 bytes");
  // Also keeps the subtraction below from wrapping; exactly 16 bytes passes and means an empty
  // plaintext.
  if (data.size() < 16) return core::Error::New("no tag");

  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(impl_->key, nullptr);
  std::string aesKey(512, '\0');
  // Goes in as the buffer's capacity and comes back as the length of the unwrapped key, which then
  // picks the AES variant.
  size_t keyLen = aesKey.size();
  bool ok =
      pctx && EVP_PKEY_decrypt_init(pctx) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
      EVP_PKEY_CTX_set_rsa_oaep_md(pctx, EVP_sha256()) > 0 &&
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) > 0 &&
      EVP_PKEY_decrypt(pctx, reinterpret_cast<unsigned char*>(aesKey.data()), &keyLen,
                       reinterpret_cast<const unsigned char*>(wrapped.data()), wrapped.size()) > 0;
  EVP_PKEY_CTX_free(pctx);
  if (!ok) return core::Error::New("key unwrap failed");
  aesKey.resize(keyLen);
  const EVP_CIPHER* cipher = keyLen == 16   ? EVP_aes_128_gcm()
                             : keyLen == 24 ? EVP_aes_192_gcm()
                             : keyLen == 32 ? EVP_aes_256_gcm()
                                            : nullptr;
  if (!cipher) return core::Error::New("unexpected AES key length");

  size_t ctLen = data.size() - 16;
  std::string plain(ctLen, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  int fin = 0;
  // Order matters: the nonce length is set before the nonce is loaded, and the tag before the
  // final call, which checks it.
  ok =
      EVP_DecryptInit_ex(c, cipher, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_DecryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(aesKey.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(ctLen)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, data.data() + ctLen) == 1 &&
      EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return core::Error::New("authentication failed");
  plain.resize(static_cast<size_t>(len) + static_cast<size_t>(fin));
  return plain;
}

std::string ecPublicPem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  std::string pem = pemOf(key);
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace zederez::devcloud::test
