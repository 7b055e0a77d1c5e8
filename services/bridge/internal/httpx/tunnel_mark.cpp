#include "httpx/tunnel_mark.h"

#include "base/strings.h"

namespace quorvane::httpx {

void MarkTunnelled(ConnInfo& info) { info.attributes[std::string(kTunnelAttribute)] = "1"; }

bool IsTunnelled(const Request& r) {
  return r.conn && r.conn->attributes.count(std::string(kTunnelAttribute)) != 0;
}

bool IsRelayMarkerHost(std::string_view host) {
  return base::EqualFoldASCII(host, kRelayMarkerHost);
}

}  // namespace quorvane::httpx
