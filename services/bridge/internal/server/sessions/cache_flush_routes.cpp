#include "server/sessions/cache_flush_routes.h"

#include "server/index/sessions_index.h"

namespace quorvane::server {

void AddCacheFlushRoutes(RouteTable& table, SessionsIndex& sessions) {
  table.Add({{"POST", "/api/v1/cache/flush", Access::kSigned,
              [&sessions](httpx::ResponseWriter&, httpx::Request&) -> HandlerResult {
                return Reply::JSON(sessions.flushAllCachesToDisk("mobile"));
              }}});
}

HandlerResult handleLocalFlushCache(SessionsIndex& sessions) {
  return Reply::JSON(sessions.flushAllCachesToDisk("desktop"));
}

}  // namespace quorvane::server
