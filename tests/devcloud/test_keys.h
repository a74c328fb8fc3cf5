// RSA key pairs made by the tests, standing in for a Zederez's identity.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zederez::devcloud::test {

class TestKey {
 public:
  // A fresh RSA key of `bits`.
  explicit TestKey(int bits = 2048);
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  // PEM "PUBLIC KEY" (SubjectPublicKeyInfo).
  const std::string& publicPem() const { return publicPem_; }
  // Opens an envelope's three Base64 members the way a Zederez does: RSA-OAEP (SHA-256) for the
  // key, AES-GCM with the 12-byte nonce and the trailing 16-byte tag, no additional data.
  core::Result<std::string> open(std::string_view key, std::string_view iv,
                                 std::string_view data) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string publicPem_;
};

// A PEM public key of another kind (EC P-256), which the workspace must refuse.
std::string ecPublicPem();

}  // namespace zederez::devcloud::test
