#pragma once
// The status area: what the bridge reports about itself. Health with its reachability lists and
// the agent list (health_routes.h) for devices; the diagnostics (diagnostics.h) for devices and
// the console. It keeps no state of its own beyond the LAN list's cache, and reads the areas
// it reports on through their own locks.

#include "server/routing/route_table.h"
#include "server/status/diagnostics.h"
#include "server/status/health_routes.h"

namespace quorvane::server {

struct StatusDeps {
  HealthRoutesDeps health;
  DiagnosticsDeps diagnostics;
};

void AddStatusRoutes(RouteTable& table, const StatusDeps& deps);

}  // namespace quorvane::server
