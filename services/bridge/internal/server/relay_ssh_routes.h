#pragma once
// The console's rows for relay hosts over SSH and the local key pair ("/local/relays/ssh/...").

#include <vector>

#include "server/route_table.h"

namespace quorvane::server {

struct ConsoleDeps;

// The rows in the console table's order.
std::vector<Route> relaySSHRoutes(const ConsoleDeps& deps);

}  // namespace quorvane::server
