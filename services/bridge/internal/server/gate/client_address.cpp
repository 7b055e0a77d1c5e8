#include "server/gate/client_address.h"

#include "base/strings.h"
#include "httpx/tunnel_mark.h"
#include "platform/netif.h"

namespace quorvane::server {

std::string clientIP(const httpx::Request& r) {
  if (httpx::IsTunnelled(r) && httpx::IsRelayMarkerHost(r.host)) {
    if (auto ip = platform::ParseIP(base::TrimSpace(r.header.Get("X-Real-IP")))) {
      return platform::CanonicalIP(*ip);
    }
    std::string fwdHeader = r.header.Get("X-Forwarded-For");
    std::string_view fwd = base::TrimSpace(fwdHeader);
    if (!fwd.empty()) {
      auto parts = base::Split(fwd, ',');
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (auto ip = platform::ParseIP(base::TrimSpace(*it))) return platform::CanonicalIP(*ip);
      }
    }
  }
  auto hp = httpx::SplitHostPort(r.remoteAddr);
  if (!hp) return r.remoteAddr;
  return hp->first;
}

}  // namespace quorvane::server
