/*
 * Encrypts secrets with AES-256-GCM under one key from the key store and wraps the result in a
 * checksummed file format. Writing seals first, then prefixes a magic and a SHA-256 of the sealed
 * bytes; reading checks these in reverse before it decrypts. Both directions get the key through
 * `loadKey`, which caches it under the mutex, and only sealing may create one. Local key copies
 * are held in a type that wipes them when it goes out of scope.
 */
#include "link/protected_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>

#include "core/digest.h"
#include "core/files.h"
#include "core/random.h"
#include "core/thread_annotations.h"
#include "diagnostics/diagnostics.h"

namespace zederez::link {
namespace {

constexpr std::string_view kSealMagic = "CSM1";
constexpr std::string_view kFileMagic = "CSP1";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// The status goes into the text for people and into the KeystoreFailure detail for code that has
// to tell failures apart.
core::Error keystoreError(int status) {
  char text[160];
  std::snprintf(text, sizeof text,
                "Zederez Keychain unavailable (OSStatus %d); unlock your login keychain and allow "
                "Zederez access",
                status);
  return core::Error::withDetail(text, KeystoreFailure{status});
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// Wipes the key copy on every way out.
struct KeyCopy {
  platform::SealingKey k;
  ~KeyCopy() { OPENSSL_cleanse(k.data(), k.size()); }
};

const core::Error& corrupt() { return diagnostics::kCorruptProtectedData; }

}  // namespace

Sealer::Sealer(platform::Keystore& store) : store_(store) {}

Sealer::~Sealer() { forget(); }

// Wiped before the reset, because resetting an optional does not clear the bytes it held. The next
// `loadKey` goes back to the store.
void Sealer::forget() {
  core::MutexLock lock(mu_);
  if (cached_) OPENSSL_cleanse(cached_->data(), cached_->size());
  cached_.reset();
}

// Holds the mutex through the store calls, so threads of one process cannot each create a key.
// With `create` false a missing key is returned as an error, since a new key could not open data
// sealed under the old one.
core::Result<platform::SealingKey> Sealer::loadKey(bool create) {
  core::MutexLock lock(mu_);
  if (cached_) return *cached_;
  KeyCopy key;
  int status = store_.read(kVaultService, key.k);
  if (status == platform::kItemNotFound && create) {
    KeyCopy fresh;
    if (RAND_bytes(fresh.k.data(), static_cast<int>(fresh.k.size())) != 1) {
      return keystoreError(platform::kNotAvailable);
    }
    // The new key is used only once the store has accepted it; otherwise data could be sealed
    // under a key that is stored nowhere.
    status = store_.add(kVaultService, fresh.k);
    if (status == platform::kKeystoreOK) {
      key.k = fresh.k;
    } else if (status == platform::kDuplicateItem) {
      // Another process added its key first: use that one.
      status = store_.read(kVaultService, key.k);
    }
  }
  if (status != platform::kKeystoreOK) {
    OPENSSL_cleanse(key.k.data(), key.k.size());
    return keystoreError(status);
  }
  // Cached only after success, so a failed load is tried again on the next call.
  cached_ = key.k;
  return key.k;
}

core::Result<std::string> Sealer::protect(std::string_view plain) {
  auto loaded = loadKey(true);
  if (!loaded.ok()) return loaded.error();
  KeyCopy key{*loaded};
  // The Result still holds a second copy of the key, which the wrapper above does not cover.
  OPENSSL_cleanse(loaded->data(), loaded->size());

  std::string nonce = core::randomBytes(kNonceSize);
  std::string out;
  // Everything around the text is of fixed size: 10 bytes of plain text give 4 + 12 + 10 + 16 = 42
  // sealed bytes.
  out.reserve(kSealMagic.size() + kNonceSize + plain.size() + kTagSize);
  out.append(kSealMagic);
  out.append(nonce);
  const size_t head = out.size();
  out.resize(head + plain.size() + kTagSize);
  // Taken after the last resize, as a reallocation would leave the pointer dangling.
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + head);

  CipherCtx c;
  int len = 0;
  int total = 0;
  // The order matters to OpenSSL: cipher first, then the nonce length, then key and nonce. The
  // update without an output buffer feeds the label in as additional data, which must come before
  // the text; the label is authenticated but not stored.
  bool ok = c.p && EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.p, nullptr, nullptr, key.k.data(),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(c.p, nullptr, &len,
                              reinterpret_cast<const unsigned char*>(kSealLabel.data()),
                              static_cast<int>(kSealLabel.size())) == 1 &&
            EVP_EncryptUpdate(c.p, dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(c.p, dst + total, &len) == 1;
  total += len;
  // The tag exists only after the final step and goes directly behind the ciphertext, where
  // `unprotect` looks for it.
  ok = ok && EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagSize, dst + total) == 1;
  if (!ok) return core::Error::New("seal failed");
  return out;
}

core::Result<std::string> Sealer::unprotect(std::string_view sealed) {
  auto loaded = loadKey(false);
  if (!loaded.ok()) return loaded.error();
  KeyCopy key{*loaded};
  OPENSSL_cleanse(loaded->data(), loaded->size());

  // The shortest valid input is 32 bytes, the sealing of an empty text. The check also keeps the
  // subtraction of the tag size below from wrapping around.
  if (sealed.size() < kSealMagic.size() + kNonceSize + kTagSize ||
      sealed.substr(0, kSealMagic.size()) != kSealMagic) {
    return corrupt();
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kSealMagic.size());
  std::string_view body = sealed.substr(kSealMagic.size() + kNonceSize);
  const size_t n = body.size() - kTagSize;
  std::string out(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // A copy, because the control call takes a non-const pointer.
  std::string tag(body.substr(n));

  CipherCtx c;
  int len = 0;
  bool ok = c.p && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.p, nullptr, nullptr, key.k.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.p, nullptr, &len,
                              reinterpret_cast<const unsigned char*>(kSealLabel.data()),
                              static_cast<int>(kSealLabel.size())) == 1 &&
            EVP_DecryptUpdate(c.p, dst, &len, reinterpret_cast<const unsigned char*>(body.data()),
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  int fin = 0;
  // This step compares the tag. Until it succeeds the decrypted bytes are unauthenticated, so on
  // failure they are wiped and not returned. A wrong key, a different label and changed bytes all
  // end here alike.
  ok = ok && EVP_DecryptFinal_ex(c.p, dst + len, &fin) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return corrupt();
  }
  return out;
}

core::Error Sealer::writeProtectedFile(const std::string& path, std::string_view bytes) {
  auto sealed = protect(bytes);
  if (!sealed.ok()) return sealed.error();
  std::string file;
  file.reserve(kFileMagic.size() + SHA256_DIGEST_LENGTH + sealed->size());
  file.append(kFileMagic);
  file.append(core::sha256(*sealed));
  file.append(*sealed);
  ZCHECK(core::makeDirs(core::dirName(path), core::kDirMode));
  return core::writeFileAtomic(path, file, core::kSecretMode);
}

core::Result<std::string> Sealer::readProtectedFile(const std::string& path) {
  auto file = core::readFile(path);
  if (!file.ok()) return file.error();
  std::string_view f = *file;
  const size_t head = kFileMagic.size() + SHA256_DIGEST_LENGTH;
  // The header takes 4 + 32 = 36 bytes; a file of just that length holds no sealed bytes and is
  // refused too.
  if (f.size() <= head || f.substr(0, kFileMagic.size()) != kFileMagic) return corrupt();
  std::string_view sealed = f.substr(head);
  const std::string digest = core::sha256(sealed);
  // Checked before the key is loaded, so a damaged file reads as corrupt even when the key store
  // is unavailable. The digest is unkeyed and finds damage only; authenticity rests on the GCM
  // tag.
  if (CRYPTO_memcmp(digest.data(), f.data() + kFileMagic.size(), digest.size()) != 0) {
    return corrupt();
  }
  return unprotect(sealed);
}

// Neither object is ever destroyed, so the sealer stays usable while other statics are torn down
// at exit. The store is built first because the sealer keeps a reference to it.
Sealer& defaultSealer() {
  static platform::FileKeystore* store = new platform::FileKeystore(platform::defaultKeystoreDir());
  static Sealer* sealer = new Sealer(*store);
  return *sealer;
}

}  // namespace zederez::link
