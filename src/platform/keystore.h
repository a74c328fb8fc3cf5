// The key store that keeps the vault's sealing key outside the data directory. Its status codes
// are those of the login Keychain's generic-password calls, so the vault's rules read the same on
// every platform.
//
//   platform::FileKeystore store(platform::defaultKeystoreDir());
//   std::array<uint8_t, 32> key;
//   int status = store.read("com.corvanta.zederez.vault", key);   // 0, kItemNotFound, ...
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zederez::platform {

inline constexpr int kKeystoreOK = 0;
inline constexpr int kItemNotFound = -25300;   // no key stored under the service
inline constexpr int kDuplicateItem = -25299;  // add lost against an existing key
inline constexpr int kWrongKeySize = -26275;   // the stored key is not 32 bytes
inline constexpr int kNotAvailable = -25291;   // the key directory cannot be used at all

using SealingKey = std::array<uint8_t, 32>;

class Keystore {
 public:
  virtual ~Keystore() = default;
  // Fills `out` with the key of `service`. On any non-zero status `out` is zeroed.
  virtual int read(std::string_view service, SealingKey& out) = 0;
  // Stores `key` under `service` unless one exists (then kDuplicateItem, the stored one stays).
  virtual int add(std::string_view service, const SealingKey& key) = 0;
};

// One 32-byte file per service in a 0700 directory; files are published atomically, so a reader
// never sees a half-written key and exactly one of two racing adds wins.
class FileKeystore final : public Keystore {
 public:
  explicit FileKeystore(std::string dir);
  int read(std::string_view service, SealingKey& out) override;
  int add(std::string_view service, const SealingKey& key) override;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// `ZEDEREZ_KEYSTORE_DIR` when set, else `$XDG_DATA_HOME/zederez/keys`, else
// `~/.local/share/zederez/keys` ("" when no home is known).
std::string defaultKeystoreDir();

}  // namespace zederez::platform
