#pragma once
// The console table's rows of the OpenAI-compatible local API ("/local/v1/...").

#include <vector>

#include "server/route_table.h"

namespace quorvane::server {

struct ConsoleDeps;

// The rows in the console table's order.
std::vector<Route> gatewayRoutes(const ConsoleDeps& deps);

}  // namespace quorvane::server
