#pragma once
// The console's rows: the page, its state and its settings, each with the access the console
// gate checks (see route_table.h). The other areas' rows under "/local/" are their own.

#include <string>

#include "server/console/console_state.h"
#include "server/routing/route_table.h"

namespace quorvane::server {

struct ConsoleDeps {
  std::string token;  // the console token, for the page
  ConsoleStateDeps state;
};

// The console's own rows: the page and its files, the state document and the window
// (console_settings_routes.h). Every other area adds its console rows itself.
void AddConsoleRoutes(RouteTable& table, const ConsoleDeps& deps);

}  // namespace quorvane::server
