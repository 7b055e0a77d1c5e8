#include "httpx/tunnel_mark.h"

#include "base/strings.h"

namespace quorvane::httpx {

// The value is moved in whole: an assignment of the literal to the map's string reads to g++ 12 as
// an overlapping copy of any size (-Wrestrict).
void MarkTunnelled(ConnInfo& info) {
  info.attributes.insert_or_assign(std::string(kTunnelAttribute), std::string("1"));
}

bool IsTunnelled(const Request& r) {
  return r.conn && r.conn->attributes.count(std::string(kTunnelAttribute)) != 0;
}

bool IsRelayMarkerHost(std::string_view host) {
  return base::EqualFoldASCII(host, kRelayMarkerHost);
}

}  // namespace quorvane::httpx
