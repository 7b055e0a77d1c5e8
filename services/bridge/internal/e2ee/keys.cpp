#include "e2ee/keys.h"

#include <memory>
#include <span>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <fmt/core.h>

#include "base/base64.h"
#include "base/ids.h"

namespace quorvane::e2ee {
namespace {

constexpr std::string_view kInfoLabel = "quorvane-e2ee-v1";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Wipes a secret buffer when it goes out of scope.
struct Wiper {
  void* p;
  size_t n;
  ~Wiper() { OPENSSL_cleanse(p, n); }
};

// HKDF-SHA256 (extract and expand) of `ikm` with `salt` and `info`, `out.size()` bytes.
base::Status hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                        std::span<unsigned char> out) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return base::Fail("hkdf: not available");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return base::Fail("hkdf: out of memory");
  char digest[] = "SHA256";
  // An absent salt and an empty one are the same to HKDF (a key of hash-length zeros).
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return base::Fail("hkdf: derivation failed");
  }
  return base::Ok();
}

}  // namespace

PrivateKey::~PrivateKey() { OPENSSL_cleanse(priv_.data(), priv_.size()); }

std::string_view PrivateKey::Bytes() const { return {priv_.data(), priv_.size()}; }
std::string_view PrivateKey::PublicBytes() const { return {pub_.data(), pub_.size()}; }

base::Result<PrivateKey> PrivateKey::fromRaw(std::string_view raw) {
  if (raw.size() != kKeySize) {
    return base::Failf("invalid X25519 private key: want {} bytes, got {}", kKeySize, raw.size());
  }
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(raw), raw.size()));
  if (!pkey) return base::Fail("invalid X25519 private key");
  PrivateKey key;
  size_t pubLen = key.pub_.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(key.pub_.data()),
                                  &pubLen) != 1 ||
      pubLen != kKeySize) {
    return base::Fail("x25519: cannot compute the public key");
  }
  raw.copy(key.priv_.data(), key.priv_.size());
  return key;
}

base::Result<PrivateKey> GenerateKey() {
  auto raw = base::RandomBytes(kKeySize);
  if (!raw) return std::unexpected(raw.error());
  Wiper wipe{raw->data(), raw->size()};
  return PrivateKey::fromRaw(*raw);
}

base::Result<PrivateKey> ParsePrivateKey(std::string_view text) {
  auto raw = base::DecodeBase64URL(text);
  if (!raw) return std::unexpected(raw.error());
  Wiper wipe{raw->data(), raw->size()};
  return PrivateKey::fromRaw(*raw);
}

std::string PrivateKeyB64(const PrivateKey& key) { return base::EncodeBase64URL(key.Bytes()); }
std::string PublicKeyB64(const PrivateKey& key) { return base::EncodeBase64URL(key.PublicBytes()); }

base::Result<std::string> DeriveSharedKey(const PrivateKey& own, std::string_view peerPub,
                                          std::string_view salt) {
  auto peerRaw = base::DecodeBase64URL(peerPub);
  if (!peerRaw) {
    return base::Fail(base::Wrapf(peerRaw.error(), "invalid peer pubkey: {}", peerRaw.error().Message()));
  }
  if (peerRaw->size() != kKeySize) {
    const base::Error cause(
        fmt::format("invalid X25519 public key: want {} bytes, got {}", kKeySize, peerRaw->size()),
        base::ErrorKind::kInvalid);
    return base::Fail(base::Wrapf(cause, "parse peer pubkey: {}", cause.Message()));
  }
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U(*peerRaw), peerRaw->size()));
  if (!peer) {
    const base::Error cause("invalid X25519 public key", base::ErrorKind::kInvalid);
    return base::Fail(base::Wrapf(cause, "parse peer pubkey: {}", cause.Message()));
  }
  Pkey self(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(own.Bytes()), kKeySize));
  if (!self) return base::Fail("x25519: invalid private key");

  // OpenSSL refuses an all-zero result (a low-order peer point) as a failed derivation.
  unsigned char secret[kKeySize];
  Wiper wipeSecret{secret, sizeof secret};
  size_t secretLen = sizeof secret;
  PkeyCtx ctx(EVP_PKEY_CTX_new(self.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret, &secretLen) != 1 || secretLen != kKeySize) {
    return base::Fail("x25519: key agreement failed (low-order peer key)", base::ErrorKind::kInvalid);
  }
  static constexpr unsigned char kZero[kKeySize] = {};
  if (CRYPTO_memcmp(secret, kZero, kKeySize) == 0) {
    return base::Fail("x25519: key agreement failed (low-order peer key)", base::ErrorKind::kInvalid);
  }

  std::string out(kKeySize, '\0');
  auto st = hkdfSha256({reinterpret_cast<const char*>(secret), kKeySize}, salt, kInfoLabel,
                       {reinterpret_cast<unsigned char*>(out.data()), out.size()});
  if (!st) return std::unexpected(st.error());
  return out;
}

base::Result<std::string> HKDFSHA256(std::string_view ikm, std::string_view salt,
                                     std::string_view info, size_t length) {
  if (length == 0 || length > 255 * 32) return base::Failf("hkdf: invalid output length {}", length);
  std::string out(length, '\0');
  auto st = hkdfSha256(ikm, salt, info, {reinterpret_cast<unsigned char*>(out.data()), out.size()});
  if (!st) return std::unexpected(st.error());
  return out;
}

namespace {

// HMAC-SHA256 with the algorithm fetched once and one context per thread: looking the algorithm
// and its digest up by name costs more than the MAC of a signed request's text. Each call sets
// the key afresh, so nothing of one call's key carries over into the next one's result.
class ThreadHmac {
 public:
  ~ThreadHmac() { EVP_MAC_CTX_free(ctx_); }

  bool sha256(std::string_view key, std::string_view text, unsigned char out[32]) {
    if (ctx_ == nullptr && !open()) return false;
    // A zero-length key is a valid HMAC key; a null pointer would keep the previous one.
    static const unsigned char kEmpty = 0;
    const unsigned char* keyPtr = key.empty() ? &kEmpty : U(key);
    size_t len = 0;
    return EVP_MAC_init(ctx_, keyPtr, key.size(), nullptr) == 1 &&
           EVP_MAC_update(ctx_, U(text), text.size()) == 1 &&
           EVP_MAC_final(ctx_, out, &len, 32) == 1 && len == 32;
  }

 private:
  bool open() {
    static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (algorithm == nullptr) return false;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithm);
    if (ctx == nullptr) return false;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return false;
    }
    ctx_ = ctx;
    return true;
  }

  EVP_MAC_CTX* ctx_ = nullptr;
};

}  // namespace

std::string ComputeProof(std::string_view key, std::string_view text) {
  thread_local ThreadHmac hmac;
  unsigned char mac[32];
  if (!hmac.sha256(key, text, mac)) return "";
  return base::EncodeBase64URL({reinterpret_cast<const char*>(mac), sizeof mac});
}

bool VerifyProof(std::string_view key, std::string_view text, std::string_view proof) {
  const std::string want = ComputeProof(key, text);
  if (want.empty()) return false;
  return ConstantTimeEqual(want, proof);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvane::e2ee
