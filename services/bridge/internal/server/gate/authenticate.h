#pragma once
// The signed-request check in front of every signed device route.

#include "base/error.h"
#include "httpx/request.h"

namespace quorvane::security {
class AuthManager;
class ReplayGuard;
}

namespace quorvane::server {

// Checks the device, the nonce and the signature; on success attaches the shared key, the
// device id and the associated data to the request (CtxKey). `auth` may be null: nothing is
// paired then.
base::Status authenticateDevice(httpx::Request& r, security::AuthManager* auth,
                                security::ReplayGuard& replay);

}  // namespace quorvane::server
