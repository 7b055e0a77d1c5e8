#pragma once
// Health with the reachability lists, and the agent list.

#include <memory>
#include <string>
#include <vector>

#include "server/route_table.h"

namespace quorvane::provider {
class Registry;
}

namespace quorvane::server {

class Settings;

struct HealthRoutesDeps {
  const Settings& settings;
  std::shared_ptr<provider::Registry> registry;  // may be null
  std::string deviceName;
  std::string version;
};

void AddHealthRoutes(RouteTable& table, const HealthRoutesDeps& deps);

// The relay endpoints the health reply offers: the current relay's and the profiles'.
std::vector<std::string> allRelayEndpoints(const Settings& settings);

}  // namespace quorvane::server
