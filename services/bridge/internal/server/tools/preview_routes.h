#pragma once
// The preview proxy's device route.

#include "server/routing/route_table.h"

namespace quorvane::server {

class Settings;

// POST /api/v1/preview/http: the port policy reads the current listen port.
void AddPreviewRoutes(RouteTable& table, const Settings& settings);

}  // namespace quorvane::server
