// The signed-request check in front of every device route but pairing.

#include "base/strings.h"
#include "httpx/request.h"
#include "security/auth_manager.h"
#include "security/replay_guard.h"
#include "security/request_signature.h"
#include "server/server.h"

namespace quorvane::server {

base::Status Server::authenticate(httpx::Request& r) {
  const security::SignedHeaders h = security::TrimSignedHeaders(
      r.header.Get("X-Quorvane-Device"), r.header.Get("X-Quorvane-Ts"),
      r.header.Get("X-Quorvane-Nonce"), r.header.Get("X-Quorvane-Sig"),
      r.header.Get("X-Quorvane-Sig-Ver"));

  auto key = auth_ ? auth_->SharedKey(h.device) : std::nullopt;
  if (!key) return base::Fail("device not paired or revoked");

  // The nonce is spent here, before the signature is known to be good.
  if (auto st = replay_->Check(h.ts, h.nonce); !st) return st;

  if (!security::VerifyRequestSignature(*key, r.method, r.path, r.rawQuery, h)) {
    return base::Fail("invalid request signature");
  }

  r.SetValue(static_cast<int>(ctxKey::kSharedKey), std::move(*key));
  r.SetValue(static_cast<int>(ctxKey::kDeviceID), h.device);
  r.SetValue(static_cast<int>(ctxKey::kAAD), security::RequestAAD(h.device, h.ts, r.method, r.path));
  return base::Ok();
}

}  // namespace quorvane::server
