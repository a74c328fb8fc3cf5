// Sealing of secrets and Agent files at rest, under a 32-byte key held in the key store.
//
// Sealed bytes: "CSM1" + 12-byte nonce + AES-256-GCM(ciphertext + 16-byte tag), with a fixed
// additional-data label. Protected file: "CSP1" + SHA-256(sealed) + sealed.
//
//   auto sealed = ZTRY(link::protect(plain));
//   ZCHECK(link::writeProtectedFile(dir + "/day.json", bytes));
//   auto bytes = link::readProtectedFile(path);   // missing file: core::isNotExist(error)
//
// Damaged input reads as diagnostics::kCorruptProtectedData ("corrupt protected data"); a key-store
// failure as "Zederez Keychain unavailable (OSStatus N); ..." with the store's status.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/thread_annotations.h"
#include "platform/keystore.h"

namespace zederez::link {

// Key-store item of the sealing key.
inline constexpr const char* kVaultService = "com.corvanta.zederez.vault";
inline constexpr const char* kVaultAccount = "vault-v1";
// Additional authenticated data of every sealing: product, platform, format version.
inline constexpr std::string_view kSealLabel = "zederez/linux/vault-v1";

// Status detail of a key-store failure (found with core::as<KeystoreFailure>).
struct KeystoreFailure {
  int status = 0;
};

// The sealing key, loaded once from its key store and then cached. Thread-safe.
class Sealer {
 public:
  // `store` must outlive the sealer.
  explicit Sealer(platform::Keystore& store);
  ~Sealer();

  // Seals `plain`; creates the key on first need.
  core::Result<std::string> protect(std::string_view plain);
  // Opens sealed bytes; never creates a key.
  core::Result<std::string> unprotect(std::string_view sealed);

  core::Error writeProtectedFile(const std::string& path, std::string_view bytes);
  core::Result<std::string> readProtectedFile(const std::string& path);

  // Forgets the cached key (tests; a key deleted from the store is then noticed).
  void forget();

 private:
  core::Result<platform::SealingKey> loadKey(bool create);

  platform::Keystore& store_;
  core::Mutex mu_;
  std::optional<platform::SealingKey> cached_ ZEDEREZ_GUARDED_BY(mu_);
};

// The process-wide sealer over the default key store (`platform::defaultKeystoreDir()`).
Sealer& defaultSealer();

inline core::Result<std::string> protect(std::string_view plain) {
  return defaultSealer().protect(plain);
}
inline core::Result<std::string> unprotect(std::string_view sealed) {
  return defaultSealer().unprotect(sealed);
}
inline core::Error writeProtectedFile(const std::string& path, std::string_view bytes) {
  return defaultSealer().writeProtectedFile(path, bytes);
}
inline core::Result<std::string> readProtectedFile(const std::string& path) {
  return defaultSealer().readProtectedFile(path);
}

}  // namespace zederez::link
