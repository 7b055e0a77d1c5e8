#pragma once
// The console gate: takes every "/ui" and "/local/" request and admits only programs on this
// computer, not through the relay tunnel, not from another site's page, with the console token.

#include <string>
#include <string_view>

#include "httpx/request.h"
#include "httpx/response_writer.h"

namespace quorvane::server {

// The gateway's cross-origin headers on a reply to a request under "/local/v1/".
void writeGatewayCORS(httpx::ResponseWriter& w, const httpx::Request& r);

// True for the paths the gate takes: "/ui" and everything under "/local/".
bool isConsolePath(std::string_view path);
// Admits the request (true), or writes the refusal or the bare answer to OPTIONS (false).
bool admitConsoleRequest(httpx::ResponseWriter& w, httpx::Request& r, const std::string& token);

// 32 random bytes as 64 lowercase hexadecimal characters.
std::string generateLocalToken();
// Compares a presented token with the real one in constant time.
bool tokenEquals(std::string_view presented, std::string_view token);

// The gate's tests, exposed for their unit tests.
bool isLoopbackHostHeader(std::string_view host);
bool isAllowedLocalOrigin(std::string_view origin);
bool isLoopbackLocal(const httpx::Request& r);

}  // namespace quorvane::server
