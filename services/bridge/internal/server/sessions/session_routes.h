#pragma once
// The sessions area's routes. The device API's: list, create, open (paged), delete, send and
// follow a turn, re-attach, edit and flush the queue, cancel; with them the console's twins
// (console_sessions.h), the workspace sync document (sync_routes.h) and the cache flush
// (cache_flush_routes.h), for devices and the console alike.

#include "server/routing/route_table.h"
#include "server/sessions/session_replies.h"

namespace quorvane::server {

void AddSessionRoutes(RouteTable& table, const SessionRoutesDeps& deps);

}  // namespace quorvane::server
