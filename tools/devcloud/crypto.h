// The workspace's cryptography: envelopes sealed to a Zederez's public key. (Bearer credentials
// and pairing secrets are kept only as core::sha256Hex and compared with core::constantTimeEqual.)
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace zederez::devcloud {

// The three members of an envelope, each in standard Base64.
struct SealedEnvelope {
  std::string key;   // a fresh AES-256 key, RSA-OAEP (SHA-256, empty label) to the public key
  std::string iv;    // the 12-byte AES-GCM nonce
  std::string data;  // AES-256-GCM ciphertext followed by its 16-byte tag, no additional data
};

// Checks that `pem` is a "PUBLIC KEY" block (SubjectPublicKeyInfo) of an RSA key of at least
// 2048 bits.
core::Error checkPublicKey(std::string_view pem);

// Seals `plaintext` to the RSA public key `pem`.
core::Result<SealedEnvelope> sealEnvelope(std::string_view pem, std::string_view plaintext);

}  // namespace zederez::devcloud
