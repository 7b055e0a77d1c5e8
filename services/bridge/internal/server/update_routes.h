#pragma once
// The console's update rows: the release check, the bridge's own update and restart, and the
// relay's update ("/local/update/..."). What the bridge update calls (its self-update and the
// re-exec) comes from the settings' update hooks, which tests replace.

#include <vector>

#include "server/route_table.h"

namespace quorvane::server {

struct ConsoleDeps;

// The rows in the console table's order.
std::vector<Route> updateRoutes(const ConsoleDeps& deps);

}  // namespace quorvane::server
