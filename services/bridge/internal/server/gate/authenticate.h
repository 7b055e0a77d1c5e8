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

// What a device that is not (or no longer) paired is answered, with status 401.
inline constexpr char kDeviceNotPaired[] = "device not paired or revoked";

// Whether the device that signed `r` is still paired with the key the request was checked
// with: false once it was revoked (or paired anew) since. For routes that act long after the
// check, such as a slow body's upload.
bool stillPaired(const httpx::Request& r, security::AuthManager* auth);

}  // namespace quorvane::server
