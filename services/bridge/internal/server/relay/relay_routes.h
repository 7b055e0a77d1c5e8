#pragma once
// The relay rows: the console's profiles, activation and probe ("/local/relays..."), and the
// device's list of profiles (GET /api/v1/relays).

#include <vector>

#include "server/route_table.h"

namespace quorvane::server {

class RelayState;

// What the relay rows use of the server.
struct RelayDeps {
  RelayState& relays;  // the relay target, the profile store and the tunnel
};

// The console rows in the console table's order.
std::vector<Route> relayRoutes(const RelayDeps& deps);

// GET /api/v1/relays: the stored profiles, secrets included, sealed for the signed device.
void AddRelayDeviceRoutes(RouteTable& table, RelayState& relays);

}  // namespace quorvane::server
