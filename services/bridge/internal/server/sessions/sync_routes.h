#pragma once
// The workspace sync document's routes: GET/PUT /api/v1/sync for signed devices (sealed) and
// /local/sync for the console (plain). The document itself is WorkspaceSync's
// (workspace_sync.h).

#include <cstddef>

#include "httpx/request.h"
#include "server/routing/route_table.h"

namespace quorvane::server {

class WorkspaceSync;

// A console body of the sync document is read up to this many bytes.
inline constexpr size_t kLocalSyncBodyLimit = 2 * 1024 * 1024;

// GET and PUT /api/v1/sync for signed devices ("mobile") and /local/sync for the console.
std::vector<Route> syncRoutes(WorkspaceSync& sync);
// GET /local/sync and PUT /local/sync for the console ("desktop").
HandlerResult handleLocalGetSync(const WorkspaceSync& sync);
HandlerResult handleLocalPutSync(WorkspaceSync& sync, httpx::Request& r);

}  // namespace quorvane::server
