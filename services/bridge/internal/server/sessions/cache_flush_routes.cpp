#include "server/sessions/cache_flush_routes.h"

#include "server/routing/console_rows.h"
#include "server/index/sessions_index.h"

namespace quorvane::server {

std::vector<Route> cacheFlushRoutes(SessionsIndex& sessions) {
  return {
      {"POST", "/api/v1/cache/flush", Access::kSigned,
       [&sessions](httpx::ResponseWriter&, httpx::Request&) -> HandlerResult {
         return Reply::JSON(sessions.flushAllCachesToDisk("mobile"));
       }},
      consoleExact("POST", "/local/cache/flush",
                   [&sessions](httpx::ResponseWriter&, httpx::Request&) {
                     return handleLocalFlushCache(sessions);
                   }),
  };
}

HandlerResult handleLocalFlushCache(SessionsIndex& sessions) {
  return Reply::JSON(sessions.flushAllCachesToDisk("desktop"));
}

}  // namespace quorvane::server
