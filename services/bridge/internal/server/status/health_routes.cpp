#include "server/status/health_routes.h"

#include <nlohmann/json.hpp>

#include "provider/registry.h"
#include "server/pairing/lan.h"
#include "server/pairing/relay_endpoints.h"
#include "server/settings/settings.h"
#include "store/relay_store.h"

namespace quorvane::server {
namespace {

constexpr int kDefaultPort = 7890;

base::Json providersJson(const provider::Registry* registry) {
  base::Json list = base::Json::array();
  if (registry != nullptr) {
    for (const auto& info : registry->ListInfo()) list.push_back(info.ToJson());
  }
  return list;
}

HandlerResult handleHealth(const HealthRoutesDeps& d, LanEndpointsCache& lanCache) {
  const std::vector<std::string> dirs = d.settings.allowedDirs();
  base::Json reply = base::Json::object();
  reply["status"] = "ok";
  reply["e2ee"] = true;
  reply["deviceName"] = d.deviceName;
  reply["defaultWorkdir"] = dirs.empty() ? std::string() : dirs.front();
  reply["allowedDirs"] = dirs;
  reply["version"] = d.version;
  reply["providers"] = providersJson(d.registry.get());
  int port = d.settings.listenPort();
  if (port <= 0) port = kDefaultPort;
  if (auto lan = lanCache.endpoints(port); !lan.empty()) reply["lanEndpoints"] = std::move(lan);
  const Settings::Relay relay = d.settings.relay();
  if (auto current = relayEndpoint(relay.url, relay.nodeID); !current.empty()) {
    reply["relayEndpoint"] = current;
  }
  if (auto relays = allRelayEndpoints(d.settings, d.profiles.get()); !relays.empty())
    reply["relayEndpoints"] = relays;
  return Reply::JSON(std::move(reply));
}

HandlerResult handleProviders(const HealthRoutesDeps& d) {
  base::Json reply = base::Json::object();
  reply["providers"] = providersJson(d.registry.get());
  return Reply::JSON(std::move(reply));
}

}  // namespace

std::vector<std::string> allRelayEndpoints(const Settings& settings,
                                           const store::RelayStore* store) {
  const Settings::Relay relay = settings.relay();
  // The store has a lock of its own: it is read after the settings lock is released.
  std::vector<RelayProfileRef> profiles;
  if (store != nullptr) {
    for (const auto& p : store->List().second) profiles.push_back({p.URL, p.NodeID});
  }
  return relayEndpointsFrom(relay.url, relay.nodeID, profiles);
}

std::vector<Route> healthRoutes(const HealthRoutesDeps& deps) {
  auto lanCache = std::make_shared<LanEndpointsCache>();
  return {
      {"GET", "/health", Access::kSigned,
       [deps, lanCache](httpx::ResponseWriter&, httpx::Request&) {
         return handleHealth(deps, *lanCache);
       }},
      {"GET", "/api/v1/providers", Access::kSigned,
       [deps](httpx::ResponseWriter&, httpx::Request&) { return handleProviders(deps); }},
  };
}

}  // namespace quorvane::server
