#include "server/pairing/relay_endpoints.h"

#include <algorithm>

#include "base/strings.h"

namespace quorvane::server {
namespace {

constexpr size_t kMaxRelayEndpoints = 4;

}  // namespace

std::string relayEndpoint(std::string_view url, std::string_view node) {
  std::string_view base = base::TrimTrailingSlashes(base::TrimSpace(url));
  std::string_view id = base::TrimSpace(node);
  if (base.empty() || id.empty()) return "";
  return std::string(base) + "/r/" + std::string(id);
}

std::vector<std::string> relayEndpointsFrom(const std::string& url, const std::string& node,
                                            const std::vector<RelayProfileRef>& profiles) {
  std::vector<std::string> out;
  auto offer = [&](std::string_view u, std::string_view n) {
    std::string endpoint = relayEndpoint(u, n);
    if (endpoint.empty()) return;
    if (std::find(out.begin(), out.end(), endpoint) != out.end()) return;
    out.push_back(std::move(endpoint));
  };
  offer(url, node);
  for (const auto& p : profiles) {
    std::string_view n = base::TrimSpace(p.node);
    offer(p.url, n.empty() ? std::string_view(node) : n);
  }
  if (out.size() > kMaxRelayEndpoints) out.resize(kMaxRelayEndpoints);
  return out;
}

}  // namespace quorvane::server
