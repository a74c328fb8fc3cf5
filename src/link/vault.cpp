#include "link/vault.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/files.h"
#include "core/json.h"
#include "core/thread_annotations.h"

namespace zederez::link {
namespace {

using json = nlohmann::json;

const core::Error& invalidIdentity() {
  static const core::Error e = core::Error::New("invalid device identity");
  return e;
}
const core::Error& envelopeNotOpened() {
  static const core::Error e = core::Error::New("credential envelope could not be opened");
  return e;
}
const core::Error& invalidNonce() {
  static const core::Error e = core::Error::New("invalid envelope nonce");
  return e;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// The bytes of the first PEM block of `text` ("" when there is none).
core::Result<std::string> pemBlockBytes(std::string_view text) {
  const std::string_view begin = "-----BEGIN ";
  size_t b = text.find(begin);
  if (b == std::string_view::npos) return invalidIdentity();
  size_t typeEnd = text.find("-----", b + begin.size());
  if (typeEnd == std::string_view::npos) return invalidIdentity();
  std::string type(text.substr(b + begin.size(), typeEnd - b - begin.size()));
  size_t bodyStart = text.find('\n', typeEnd);
  if (bodyStart == std::string_view::npos) return invalidIdentity();
  const std::string endMark = "-----END " + type + "-----";
  size_t e = text.find(endMark, bodyStart);
  if (e == std::string_view::npos) return invalidIdentity();
  std::string b64;
  for (char c : text.substr(bodyStart, e - bodyStart)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
  }
  auto der = core::base64Decode(b64);
  OPENSSL_cleanse(b64.data(), b64.size());
  if (!der.ok()) return invalidIdentity();
  return der;
}

core::Result<Pkey> parsePKCS1(std::string_view pem) {
  auto der = pemBlockBytes(pem);
  if (!der.ok()) return der.error();
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA",
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  const auto* data = reinterpret_cast<const unsigned char*>(der->data());
  size_t len = der->size();
  bool ok = dctx && OSSL_DECODER_from_data(dctx, &data, &len) == 1 && pkey;
  OSSL_DECODER_CTX_free(dctx);
  OPENSSL_cleanse(der->data(), der->size());
  if (!ok) {
    EVP_PKEY_free(pkey);
    return core::Error::New("invalid device identity key");
  }
  return Pkey(pkey);
}

core::Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce,
                                     std::string_view data) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_gcm();
      break;
    case 24:
      cipher = EVP_aes_192_gcm();
      break;
    case 32:
      cipher = EVP_aes_256_gcm();
      break;
    default:
      return core::Error::New("invalid envelope key size");
  }
  if (data.size() < 16) return core::Error::New("message authentication failed");
  const size_t n = data.size() - 16;
  std::string out(n, '\0');
  std::string tag(data.substr(n));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  int fin = 0;
  bool ok =
      c && EVP_DecryptInit_ex(c, cipher, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) ==
          1 &&
      EVP_DecryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return core::Error::New("message authentication failed");
  }
  return out;
}

json configJSON(const Config& c) {
  json j = json::object();
  j["credential"] = c.credential;
  j["id"] = c.id;
  j["privateKey"] = c.privateKey;
  j["cameras"] = c.cameras;
  return j;
}

core::Result<Config> parseConfig(std::string_view text) {
  try {
    auto parsed = core::parseJSON(text);
    if (!parsed.ok()) return core::Error::New("invalid vault contents");
    json j = std::move(*parsed);
    Config c;
    if (!j.is_object()) return core::Error::New("invalid vault contents");
    auto str = [&](const char* key, std::string& out) {
      auto it = j.find(key);
      if (it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    str("credential", c.credential);
    str("id", c.id);
    str("privateKey", c.privateKey);
    if (auto it = j.find("cameras"); it != j.end() && !it->is_null()) {
      c.cameras = it->get<std::map<std::string, std::string>>();
    }
    return c;
  } catch (const json::exception&) {
    return core::Error::New("invalid vault contents");
  }
}

}  // namespace

struct Vault::Key {
  Pkey pkey;
};

Vault::Vault(std::string path, Sealer& sealer) : path_(std::move(path)), sealer_(sealer) {}

Vault::~Vault() {
  OPENSSL_cleanse(data_.credential.data(), data_.credential.size());
  OPENSSL_cleanse(data_.privateKey.data(), data_.privateKey.size());
}

core::Result<std::string> generateIdentityKey(int bits) {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!pkey) return core::Error::New("could not generate device identity");
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), pkey.get(), nullptr, nullptr, 0,
                                                   nullptr, nullptr) != 1) {
    return core::Error::New("could not encode device identity");
  }
  std::string pem = bioText(bio.get());
  return pem;
}

core::Result<std::shared_ptr<Vault>> Vault::Open(const std::string& dataDir, Sealer& sealer) {
  ZCHECK(core::makeDirs(dataDir, core::kDirMode));
  // A save cut short by a kill leaves a sealed copy (staged camera sources included) beside the
  // file; nothing else writes these, so any found now is stale.
  ZCHECK(core::removeStaleTemporaries(dataDir, kCredentialsFile));
  std::shared_ptr<Vault> v(new Vault(core::joinPath(dataDir, kCredentialsFile), sealer));
  {
    // Nobody else sees the vault yet; the lock is uncontended and tells the analysis so.
    core::MutexLock lock(v->mu_);
    auto file = core::readFile(v->path_, 16u << 20);
    if (file.ok()) {
      auto plain = sealer.unprotect(*file);
      if (!plain.ok()) return plain.error();
      auto cfg = parseConfig(*plain);
      OPENSSL_cleanse(plain->data(), plain->size());
      if (!cfg.ok()) return cfg.error();
      v->data_ = std::move(*cfg);
    } else if (!core::isNotExist(file.error())) {
      return file.error();
    }
    if (v->data_.privateKey.empty()) {
      auto pem = generateIdentityKey(kIdentityBits);
      if (!pem.ok()) return pem.error();
      v->data_.privateKey = std::move(*pem);
    }
    auto key = parsePKCS1(v->data_.privateKey);
    if (!key.ok()) return key.error();
    v->key_ = std::make_unique<Key>(Key{std::move(*key)});
  }
  ZCHECK(v->Save());
  return v;
}

std::string Vault::credential() const {
  core::MutexLock lock(mu_);
  return data_.credential;
}

std::string Vault::id() const {
  core::MutexLock lock(mu_);
  return data_.id;
}

core::Error Vault::Save() {
  core::MutexLock lock(mu_);
  return saveLocked();
}

core::Error Vault::saveLocked() {
  std::string plain;
  try {
    plain = configJSON(data_).dump();
  } catch (const json::exception&) {
    // A value that is not UTF-8 (a source built from a camera's reply) cannot be stored.
    return core::Error::New("invalid vault contents");
  }
  auto sealed = sealer_.protect(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!sealed.ok()) return sealed.error();
  return core::writeFileAtomic(path_, *sealed, core::kSecretMode);
}

core::Result<std::string> Vault::PublicKey() const {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_->pkey.get()) != 1) {
    return core::Error::New("could not encode public key");
  }
  return bioText(bio.get());
}

core::Result<std::string> Vault::Decrypt(std::string_view envelopeJSON) const {
  std::string keyB64, ivB64, dataB64;
  try {
    auto parsed = core::parseJSON(envelopeJSON);
    if (!parsed.ok()) return core::Error::New("invalid credential envelope");
    json j = std::move(*parsed);
    if (!j.is_object()) return core::Error::New("invalid credential envelope");
    auto str = [&](const char* k, std::string& out) {
      auto it = j.find(k);
      if (it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    str("key", keyB64);
    str("iv", ivB64);
    str("data", dataB64);
  } catch (const json::exception&) {
    return core::Error::New("invalid credential envelope");
  }
  auto wrapped = core::base64Decode(keyB64);
  if (!wrapped.ok()) return core::Error::New("invalid envelope key encoding");

  std::string aesKey;
  {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey.get(), nullptr);
    size_t outLen = 0;
    bool ok = pctx && EVP_PKEY_decrypt_init(pctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(pctx, EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
              EVP_PKEY_decrypt(pctx, nullptr, &outLen,
                               reinterpret_cast<const unsigned char*>(wrapped->data()),
                               wrapped->size()) == 1;
    if (ok) {
      aesKey.resize(outLen);
      ok = EVP_PKEY_decrypt(pctx, reinterpret_cast<unsigned char*>(aesKey.data()), &outLen,
                            reinterpret_cast<const unsigned char*>(wrapped->data()),
                            wrapped->size()) == 1;
      aesKey.resize(ok ? outLen : 0);
    }
    EVP_PKEY_CTX_free(pctx);
    if (!ok) return envelopeNotOpened();
  }
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipeKey{aesKey};
  if (aesKey.size() != 16 && aesKey.size() != 24 && aesKey.size() != 32) {
    return core::Error::New("invalid envelope key size");
  }
  auto nonce = core::base64Decode(ivB64);
  if (!nonce.ok() || nonce->size() != 12) return invalidNonce();
  auto data = core::base64Decode(dataB64);
  if (!data.ok()) return core::Error::New("invalid envelope data encoding");
  auto plain = aesGcmOpen(aesKey, *nonce, *data);
  if (!plain.ok()) return plain.error();
  if (!json::accept(*plain)) {
    OPENSSL_cleanse(plain->data(), plain->size());
    return core::Error::New("invalid envelope contents");
  }
  return plain;
}

}  // namespace zederez::link
