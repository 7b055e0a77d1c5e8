#pragma once
// The console's relay rows: the profiles, activation and the probe ("/local/relays...").

#include <vector>

#include "server/route_table.h"

namespace quorvane::server {

struct ConsoleDeps;

// The rows in the console table's order.
std::vector<Route> relayRoutes(const ConsoleDeps& deps);

}  // namespace quorvane::server
