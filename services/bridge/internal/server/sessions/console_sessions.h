#pragma once
// The console's session routes under "/local/sessions": the twins of the device's session
// routes with plain replies and plain event streams, turns marked "desktop".

#include "server/routing/route_table.h"
#include "server/sessions/session_replies.h"

namespace quorvane::server {

// The rows of "/local/sessions" and every path under it: a session's stream may carry its
// token in the query; other paths under it are answered 400 "missing session id" when the
// session's segment is empty and 404 {"error":"not found"} otherwise.
std::vector<Route> localSessionRoutes(const SessionRoutesDeps& deps);

}  // namespace quorvane::server
