// The vault: this Zederez's identity key, workspace credential and staged camera sources, kept
// sealed in `credentials.bin` of the data directory.
//
//   auto vault = ZTRY(link::Vault::Open(dataDir));
//   vault->credential();                                   // "" while unpaired
//   vault->withData([&](link::Config& c) { c.cameras[key] = source; return vault->saveLocked(); });
//   auto plain = ZTRY(vault->Decrypt(envelopeJSON));      // the envelope's plaintext JSON
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/thread_annotations.h"
#include "link/protected_file.h"

namespace zederez::link {

inline constexpr const char* kCredentialsFile = "credentials.bin";
inline constexpr int kIdentityBits = 3072;

// The vault contents.
struct Config {
  std::string credential;
  std::string id;
  std::string privateKey;  // PEM "RSA PRIVATE KEY" (PKCS #1)
  std::map<std::string, std::string> cameras;
};

class Vault {
 public:
  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // Opens (or first creates) the vault of `dataDir`: creates the directory (0700), unseals
  // `credentials.bin` (missing: an empty vault; damaged: "corrupt protected data", file left as
  // it is), makes an identity key when there is none, and always saves it again (a new nonce).
  // `sealer` must outlive the vault.
  static core::Result<std::shared_ptr<Vault>> Open(const std::string& dataDir,
                                                   Sealer& sealer = defaultSealer());

  std::string credential() const;
  std::string id() const;

  // Runs `fn(Config&)` under the vault lock and returns its result; `fn` may call saveLocked().
  template <class F>
  auto withData(F&& fn) {
    core::MutexLock lock(mu_);
    return fn(data_);
  }
  // Seals the contents and replaces `credentials.bin` (0600); the old file stays on failure.
  core::Error Save();
  // For callers inside withData, which holds the lock around a callback the analysis cannot see
  // into.
  core::Error saveLocked() ZEDEREZ_NO_THREAD_SAFETY_ANALYSIS;

  // The public half as PEM "PUBLIC KEY" (SubjectPublicKeyInfo).
  core::Result<std::string> PublicKey() const;

  // Opens an envelope given as JSON text ({"key","iv","data"}: RSA-OAEP-SHA256 wrapped AES key,
  // 12-byte GCM nonce, ciphertext + tag) and returns its plaintext, which must be JSON.
  core::Result<std::string> Decrypt(std::string_view envelopeJSON) const;

  const std::string& path() const { return path_; }

  struct Key;  // the parsed identity key (OpenSSL)

 private:
  Vault(std::string path, Sealer& sealer);

  mutable core::Mutex mu_;
  std::string path_;
  Sealer& sealer_;
  Config data_ ZEDEREZ_GUARDED_BY(mu_);
  std::unique_ptr<Key> key_;  // set once by Open
};

// The identity-key text used by tests and tools: a fresh PEM "RSA PRIVATE KEY" of `bits`.
core::Result<std::string> generateIdentityKey(int bits = kIdentityBits);

}  // namespace zederez::link
