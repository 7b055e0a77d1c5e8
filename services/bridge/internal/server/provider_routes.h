#pragma once
// The console's agent management rows: start, stop, terminal, the host's tools, refresh, update
// checks, installs, the runtime folder and the custom agents (the console table's rows for
// "/local/providers/..." and "/local/acp-agents...").

#include <vector>

#include "server/route_table.h"

namespace quorvane::server {

struct ConsoleDeps;

// The rows in the console table's order.
std::vector<Route> agentRoutes(const ConsoleDeps& deps);

}  // namespace quorvane::server
