#pragma once
// The relay tunnel's mark. Every stream that the relay tunnel serves carries it on its
// connection; no LAN or window request can. The relay program also names a marker host in the
// Host header of what it forwards. The client-address rule and the console gate read both
// through these functions only.

#include <string_view>

#include "httpx/conn.h"
#include "httpx/request.h"

namespace quorvane::httpx {

// The Host header that the relay program puts on every request it forwards.
inline constexpr std::string_view kRelayMarkerHost = "relay-tunnel.quorvane.internal";
// The connection attribute that carries the mark.
inline constexpr std::string_view kTunnelAttribute = "quorvane.tunnel";

// Marks a connection as served from the relay tunnel (the tunnel's code only).
void MarkTunnelled(ConnInfo& info);
// True when the request came over a relay tunnel stream.
bool IsTunnelled(const Request& r);
// True when `host` is the relay's marker host name, in any case.
bool IsRelayMarkerHost(std::string_view host);

}  // namespace quorvane::httpx
