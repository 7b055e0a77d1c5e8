#include "server/authenticate.h"

#include "base/strings.h"
#include "security/auth_manager.h"
#include "security/replay_guard.h"
#include "security/request_signature.h"
#include "server/kit/reply.h"

namespace quorvane::server {

base::Status authenticateDevice(httpx::Request& r, security::AuthManager* auth,
                                security::ReplayGuard& replay) {
  const security::SignedHeaders h = security::TrimSignedHeaders(
      r.header.Get("X-Quorvane-Device"), r.header.Get("X-Quorvane-Ts"),
      r.header.Get("X-Quorvane-Nonce"), r.header.Get("X-Quorvane-Sig"),
      r.header.Get("X-Quorvane-Sig-Ver"));

  auto key = auth ? auth->SigningKeyOf(h.device) : std::nullopt;
  if (!key) return base::Fail("device not paired or revoked");

  // The nonce is spent here, before the signature is known to be good.
  if (auto st = replay.Check(h.ts, h.nonce); !st) return st;

  // The version header is not signed: once a device has shown that it signs version 2, a
  // request of its without that header is a downgrade and gets no path-only check.
  if (!security::VerifyRequestSignature(key->key, r.method, r.path, r.rawQuery, h,
                                        !key->signsVersion2)) {
    return base::Fail("invalid request signature");
  }
  if (h.sigVer == "2" && !key->signsVersion2) auth->NoteSignsVersion2(h.device);

  r.SetValue(static_cast<int>(ctxKey::kSharedKey), std::move(key->key));
  r.SetValue(static_cast<int>(ctxKey::kDeviceID), h.device);
  r.SetValue(static_cast<int>(ctxKey::kAAD), security::RequestAAD(h.device, h.ts, r.method, r.path));
  return base::Ok();
}

}  // namespace quorvane::server
