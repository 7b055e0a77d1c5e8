#include "server/gate/authenticate.h"

#include <openssl/crypto.h>

#include "base/strings.h"
#include "security/auth_manager.h"
#include "security/replay_guard.h"
#include "security/request_signature.h"
#include "server/kit/reply.h"

namespace quorvane::server {

namespace {

// The five signing headers in one walk over the fields: the first value of each name, as
// Headers::Get gives it.
security::SignedHeaders signedHeadersOf(const httpx::Headers& header) {
  static constexpr std::string_view kNames[] = {"X-Quorvane-Device", "X-Quorvane-Ts",
                                                "X-Quorvane-Nonce", "X-Quorvane-Sig",
                                                "X-Quorvane-Sig-Ver"};
  std::string_view found[5];
  bool seen[5] = {};
  constexpr std::string_view kPrefix = "X-Quorvane-";
  for (const auto& [field, value] : header.All()) {
    const std::string_view name = field;
    // Every name has the same prefix: other fields are passed over at once.
    if (name.size() <= kPrefix.size() ||
        !base::EqualFoldASCII(name.substr(0, kPrefix.size()), kPrefix)) {
      continue;
    }
    for (size_t i = 0; i < 5; ++i) {
      if (!seen[i] && base::EqualFoldASCII(name, kNames[i])) {
        seen[i] = true;
        found[i] = value;
        break;
      }
    }
  }
  return security::TrimSignedHeaders(found[0], found[1], found[2], found[3], found[4]);
}

}  // namespace

base::Status authenticateDevice(httpx::Request& r, security::AuthManager* auth,
                                security::ReplayGuard& replay) {
  const security::SignedHeaders h = signedHeadersOf(r.header);

  auto key = auth ? auth->SigningKeyOf(h.device) : std::nullopt;
  if (!key) return base::Fail(kDeviceNotPaired);

  // The nonce is spent here, before the signature is known to be good.
  if (auto st = replay.Check(h.ts, h.nonce); !st) return st;

  // The version header is not signed: once a device has shown that it signs version 2, a
  // request of its without that header is a downgrade and gets no path-only check.
  if (!security::VerifyRequestSignature(key->key, r.method, r.path, r.rawQuery, h,
                                        !key->signsVersion2)) {
    return base::Fail("invalid request signature");
  }
  if (h.sigVer == "2" && !key->signsVersion2) auth->NoteSignsVersion2(h.device);

  r.SetValue(static_cast<int>(CtxKey::kSharedKey), std::move(key->key));
  r.SetValue(static_cast<int>(CtxKey::kDeviceID), h.device);
  r.SetValue(static_cast<int>(CtxKey::kAAD), security::RequestAAD(h.device, h.ts, r.method, r.path));
  return base::Ok();
}

bool stillPaired(const httpx::Request& r, security::AuthManager* auth) {
  const std::string device = requestDeviceID(r);
  if (auth == nullptr || device.empty()) return false;
  auto key = auth->SigningKeyOf(device);
  if (!key) return false;
  const std::string checked = reqCrypto(r).first;
  return checked.size() == key->key.size() &&
         CRYPTO_memcmp(checked.data(), key->key.data(), checked.size()) == 0;
}

}  // namespace quorvane::server
