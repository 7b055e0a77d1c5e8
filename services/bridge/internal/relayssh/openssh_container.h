#pragma once
// The OpenSSH private-key container ("openssh-key-v1", unencrypted) for an Ed25519 key, in its
// PEM armour, as ssh-keygen writes it.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::relayssh {

// The wire form of an Ed25519 public key: string "ssh-ed25519", string key (32 bytes).
std::string Ed25519PublicBlob(std::string_view publicKey);

// `seed` and `publicKey` are the 32-byte halves; `checkInt` is the container's random check
// value. The result holds the private key: wipe it after use.
std::string EncodeOpenSSHEd25519(std::string_view seed, std::string_view publicKey,
                                 std::string_view comment, uint32_t checkInt);

}  // namespace quorvane::relayssh
