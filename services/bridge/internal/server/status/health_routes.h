#pragma once
// Health with the reachability lists, and the agent list.

#include <memory>
#include <string>
#include <vector>

#include "server/routing/route_table.h"

namespace quorvane::provider {
class Registry;
}
namespace quorvane::store {
class RelayStore;
}

namespace quorvane::server {

class Settings;

struct HealthRoutesDeps {
  const Settings& settings;
  std::shared_ptr<store::RelayStore> profiles;   // may be null
  std::shared_ptr<provider::Registry> registry;  // may be null
  std::string deviceName;
  std::string version;
};

// GET /health and GET /api/v1/providers (sealed).
std::vector<Route> healthRoutes(const HealthRoutesDeps& deps);

// The relay endpoints the health reply offers: the current relay's and the profiles' (none
// without a store).
std::vector<std::string> allRelayEndpoints(const Settings& settings,
                                           const store::RelayStore* profiles);

}  // namespace quorvane::server
