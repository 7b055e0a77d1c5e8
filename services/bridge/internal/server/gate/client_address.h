#pragma once
// The client address used for the lockout and device reports: the relay's forwarding headers
// count only on a tunnelled request that names the relay's marker host; otherwise the peer.

#include <string>

#include "httpx/request.h"

namespace quorvane::server {

std::string clientIP(const httpx::Request& r);

}  // namespace quorvane::server
