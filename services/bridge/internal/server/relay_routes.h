#pragma once
// The relay rows: the console's profiles, activation and probe ("/local/relays..."), and the
// device's list of profiles (GET /api/v1/relays).

#include <vector>

#include "server/route_table.h"

namespace quorvane::server {

struct ConsoleDeps;
class RelayState;

// The console rows in the console table's order.
std::vector<Route> relayRoutes(const ConsoleDeps& deps);

// GET /api/v1/relays: the stored profiles, secrets included, sealed for the signed device.
void AddRelayDeviceRoutes(RouteTable& table, RelayState& relays);

}  // namespace quorvane::server
