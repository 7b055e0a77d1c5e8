#pragma once
// The console's session routes under "/local/sessions": the twins of the device's session
// routes with plain replies and plain event streams, turns marked "desktop".

#include "server/route_table.h"
#include "server/session_routes.h"

namespace quorvane::server {

// Every path beginning "/local/sessions", any method (the sub-router answers its own misses).
HandlerResult handleLocalSessionsRoute(const SessionRoutesDeps& deps, httpx::ResponseWriter& w,
                                       httpx::Request& r);

}  // namespace quorvane::server
