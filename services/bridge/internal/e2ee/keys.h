#pragma once
// Key agreement and proofs shared by the bridge and its paired devices: X25519 key pairs in their
// text form (unpadded base64url of the 32 raw bytes), the per-device shared key derived at
// pairing, and the HMAC-SHA256 proofs that sign pairing and request texts.
//
// Every function here is free of shared state and may run on any thread.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::e2ee {

inline constexpr size_t kKeySize = 32;

// An X25519 private key together with its public key. Made only by GenerateKey and
// ParsePrivateKey; the raw bytes are wiped when the value goes away.
class PrivateKey {
 public:
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  // The 32 raw bytes of the private key.
  std::string_view Bytes() const;
  // The 32 raw bytes of the public key.
  std::string_view PublicBytes() const;

 private:
  PrivateKey() = default;
  // Takes 32 raw private key bytes and computes the public key.
  static base::Result<PrivateKey> fromRaw(std::string_view raw);
  friend base::Result<PrivateKey> GenerateKey();
  friend base::Result<PrivateKey> ParsePrivateKey(std::string_view text);

  std::array<char, kKeySize> priv_{};
  std::array<char, kKeySize> pub_{};
};

// A new key pair from the operating system's secure random source.
base::Result<PrivateKey> GenerateKey();

// Decodes unpadded base64url and accepts exactly 32 bytes. The error never holds the text.
base::Result<PrivateKey> ParsePrivateKey(std::string_view text);

// The text forms (unpadded base64url, 43 characters).
std::string PrivateKeyB64(const PrivateKey& key);
std::string PublicKeyB64(const PrivateKey& key);

// X25519 of `own` and the peer's public key text, then HKDF-SHA256 with the salt text's bytes as
// salt and the label "quorvane-e2ee-v1" as info, 32 bytes out. Fails with
// "invalid peer pubkey: ..." when the text does not decode, "parse peer pubkey: ..." when it is
// not 32 bytes, and with the X25519 error for a low-order peer key.
base::Result<std::string> DeriveSharedKey(const PrivateKey& own, std::string_view peerPub,
                                          std::string_view salt);

// HKDF-SHA256 (RFC 5869, extract then expand) of `ikm`, `length` bytes out (at most 8160).
base::Result<std::string> HKDFSHA256(std::string_view ikm, std::string_view salt,
                                     std::string_view info, size_t length);

// Unpadded base64url of HMAC-SHA256(key, text): 43 characters. Gives "" only when the library
// itself fails, and "" never verifies.
std::string ComputeProof(std::string_view key, std::string_view text);

// True when ComputeProof(key, text) equals `proof` as text. Equal-length texts are compared
// over every byte.
bool VerifyProof(std::string_view key, std::string_view text, std::string_view proof);

// Different lengths are unequal at once; equal lengths are compared in constant time.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quorvane::e2ee
