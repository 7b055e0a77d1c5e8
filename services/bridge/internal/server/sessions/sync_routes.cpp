#include "server/sessions/sync_routes.h"

#include <nlohmann/json.hpp>

#include "server/routing/console_rows.h"
#include "server/kit/body.h"
#include "server/index/workspace_sync.h"

namespace quorvane::server {
namespace {

// Decodes a body into a patch and applies it: 400 for a body that is not a patch, 500 for a
// write that failed.
HandlerResult putSync(WorkspaceSync& sync, const base::Result<base::Json>& body,
                      const std::string& origin) {
  if (!body) return HttpFail(400, body.error());
  auto patch = store::SyncPatch::FromJson(*body);
  if (!patch) return HttpFail(400, patch.error());
  auto doc = sync.applySyncPatch(*patch, origin);
  if (!doc) return HttpFail(500, doc.error());
  return Reply::JSON(doc->ToJson());
}

}  // namespace

std::vector<Route> syncRoutes(WorkspaceSync& sync) {
  return {
      {"GET", "/api/v1/sync", Access::kSigned,
       [&sync](httpx::ResponseWriter&, httpx::Request&) -> HandlerResult {
         return Reply::JSON(sync.getSyncState().ToJson());
       }},
      {"PUT", "/api/v1/sync", Access::kSigned,
       [&sync](httpx::ResponseWriter&, httpx::Request& r) {
         return putSync(sync, readEncryptedJSON(r), "mobile");
       }},
      consoleExact("GET", "/local/sync",
                   [&sync](httpx::ResponseWriter&, httpx::Request&) {
                     return handleLocalGetSync(sync);
                   }),
      consoleExact("PUT", "/local/sync",
                   [&sync](httpx::ResponseWriter&, httpx::Request& r) {
                     return handleLocalPutSync(sync, r);
                   }),
  };
}

HandlerResult handleLocalGetSync(const WorkspaceSync& sync) {
  return Reply::JSON(sync.getSyncState().ToJson());
}

HandlerResult handleLocalPutSync(WorkspaceSync& sync, httpx::Request& r) {
  return putSync(sync, readPlainJSON(r, kLocalSyncBodyLimit), "desktop");
}

}  // namespace quorvane::server
