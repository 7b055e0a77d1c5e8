#pragma once
// The console gate: takes every "/ui" and "/local/" request and admits only programs on this
// computer, not through the relay tunnel; what else it asks for (same-site, the console token in
// the header or the query, the local API's key) its row's access says (see route_table.h).

#include <string>
#include <string_view>

#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "server/routing/route_table.h"

namespace quorvane::server {

class GatewayKey;

// The gateway's cross-origin headers on a reply to a request under "/local/v1/".
void writeGatewayCORS(httpx::ResponseWriter& w, const httpx::Request& r);

// Admits a request to a console row of `access` (true), or writes the refusal or the bare
// answer to OPTIONS (false). `token` is the console token, `gatewayKey` the local API's key.
bool admitConsoleRequest(httpx::ResponseWriter& w, httpx::Request& r, Access access,
                         const std::string& token, const GatewayKey& gatewayKey);

// 32 random bytes as 64 lowercase hexadecimal characters.
std::string generateLocalToken();

// The gate's tests, exposed for their unit tests.
bool isLoopbackHostHeader(std::string_view host);
bool isAllowedLocalOrigin(std::string_view origin);
bool isLoopbackLocal(const httpx::Request& r);

}  // namespace quorvane::server
