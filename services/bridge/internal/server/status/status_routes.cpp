#include "server/status/status_routes.h"

namespace quorvane::server {

void AddStatusRoutes(RouteTable& table, const StatusDeps& deps) {
  std::vector<Route> rows = healthRoutes(deps.health);
  for (Route& r : diagnosticsRoutes(deps.diagnostics)) rows.push_back(std::move(r));
  // A refused row is kept in the table's status, which the server checks once built.
  (void)table.Add(std::move(rows));
}

}  // namespace quorvane::server
