#pragma once
// The flush routes: each rebuilds the session list, writes both cache files and announces
// "cache_flushed" with the caller as its source.

#include "server/routing/route_table.h"

namespace quorvane::server {

class SessionsIndex;

// POST /api/v1/cache/flush, the sealed flush reply for a device ("mobile"), and the console's
// POST /local/cache/flush.
std::vector<Route> cacheFlushRoutes(SessionsIndex& sessions);
// POST /local/cache/flush: the plain flush reply for the console ("desktop").
HandlerResult handleLocalFlushCache(SessionsIndex& sessions);

}  // namespace quorvane::server
