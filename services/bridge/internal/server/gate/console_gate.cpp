#include "server/gate/console_gate.h"


#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/json.h"
#include "e2ee/keys.h"
#include "httpx/tunnel_mark.h"
#include "httpx/url.h"
#include "platform/netif.h"
#include "server/gateway/gateway_key.h"
#include "server/kit/body.h"
#include "server/kit/reply.h"

namespace quorvane::server {

namespace {

// The desktop window serves its own pages under this scheme and host name.
constexpr std::string_view kWindowPageScheme = "quorvane";
constexpr std::string_view kWindowPageHost = "console.quorvane.localhost";

constexpr size_t kGatewayBodyLimit = 4 << 20;

bool isLoopbackName(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == kWindowPageHost;
}

std::string stripBrackets(std::string_view h) {
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return base::ToLowerASCII(h);
}

// A request that a proxy relayed names its client in one of these headers; on any line, a
// non-empty value means the request is not this computer's own.
bool forwarded(const httpx::Request& r) {
  for (const char* name : {"X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
    for (const auto& v : r.header.Values(name)) {
      if (!base::TrimSpace(v).empty()) return true;
    }
  }
  return false;
}

}  // namespace

std::string generateLocalToken() {
  auto bytes = base::RandomBytes(32);
  // Without a secure random source nothing about this process can be trusted; stop here.
  if (!bytes) std::abort();
  return base::HexEncode(*bytes);
}

bool isLoopbackHostHeader(std::string_view host) {
  host = base::TrimSpace(host);
  if (host.empty()) return true;
  std::string name(host);
  if (auto hp = httpx::SplitHostPort(host)) {
    // Only digits follow the colon: "localhost:1@evil.example" names another host.
    const std::string& port = hp->second;
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    name = hp->first;
  }
  return isLoopbackName(stripBrackets(name));
}

bool isAllowedLocalOrigin(std::string_view origin) {
  if (origin.empty()) return false;
  auto u = httpx::ParseURL(origin);
  if (!u) return false;
  std::string scheme = base::ToLowerASCII(u->scheme);
  if (scheme == kWindowPageScheme || scheme == "app") return true;
  if (scheme == "http" || scheme == "https") return isLoopbackName(base::ToLowerASCII(u->hostname));
  return false;
}

bool isLoopbackLocal(const httpx::Request& r) {
  if (httpx::IsRelayMarkerHost(r.host)) return false;
  if (forwarded(r)) return false;
  if (!isLoopbackHostHeader(r.host)) return false;
  std::string originHeader = r.header.Get("Origin");
  std::string_view origin = base::TrimSpace(originHeader);
  if (!origin.empty() && !isAllowedLocalOrigin(origin)) return false;
  // A tunnelled request is never local, whatever its headers say.
  if (httpx::IsTunnelled(r)) return false;
  std::string peer = r.remoteAddr;
  if (auto hp = httpx::SplitHostPort(r.remoteAddr)) peer = hp->first;
  auto ip = platform::ParseIP(peer);
  return ip && ip->IsLoopback();
}

void writeGatewayCORS(httpx::ResponseWriter& w, const httpx::Request& r) {
  auto& h = w.Header();
  const std::string originHeader = r.header.Get("Origin");
  const std::string origin(base::TrimSpace(originHeader));
  // Only the computer's own pages are named; no credentials are allowed across origins.
  if (isAllowedLocalOrigin(origin)) {
    h.Set("Access-Control-Allow-Origin", origin);
    h.Set("Vary", "Origin");
  }
  h.Set("Access-Control-Allow-Headers",
        "Content-Type, Authorization, X-API-Key, X-Quorvane-Session-Key, X-Quorvane-Mode, "
        "X-Quorvane-Workdir");
  h.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
}

bool admitConsoleRequest(httpx::ResponseWriter& w, httpx::Request& r, Access access,
                         const std::string& token, const GatewayKey& gatewayKey) {
  // Of two Host lines, which one names the target is anybody's guess: no request has two.
  if (r.header.Values("Host").size() > 1) {
    writePlainError(w, 400, "more than one Host header");
    return false;
  }
  if (!isLoopbackLocal(r)) {
    writePlainError(w, 403, "local loopback only");
    return false;
  }
  const bool gateway = access == Access::kGateway || access == Access::kGatewayNoKey;
  if (r.method == "OPTIONS") {
    if (gateway) writeGatewayCORS(w, r);
    w.WriteHeader(204);
    return false;
  }
  if (gateway) {
    // Other programs' pages may call the local API; the key is what admits them.
    r.SetValue(kConsoleBodyLimitKey, kGatewayBodyLimit);
    writeGatewayCORS(w, r);
    return access == Access::kGatewayNoKey || checkGatewayAuth(w, r, gatewayKey.getGatewayKey());
  }
  if (base::EqualFoldASCII(base::TrimSpace(r.header.Get("Sec-Fetch-Site")), "cross-site")) {
    writePlainError(w, 403, "cross-site request blocked");
    return false;
  }
  r.SetValue(kConsoleBodyLimitKey, kConsoleBodyLimit);
  if (access == Access::kConsoleNoToken) return true;
  std::string presented(base::TrimSpace(r.header.Get("X-Quorvane-Local-Token")));
  // Only GET rows take the query's token (RouteTable::Add refuses others).
  if (presented.empty() && access == Access::kConsoleQueryToken && r.method == "GET") {
    presented = std::string(base::TrimSpace(r.QueryValue("token")));
  }
  if (!e2ee::ConstantTimeEqual(presented, token)) {
    writePlainError(w, 403, "missing or invalid local session token");
    return false;
  }
  return true;
}

}  // namespace quorvane::server
