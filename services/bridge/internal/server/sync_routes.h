#pragma once
// The workspace sync document as devices and the console reach it: the server's hold on the
// sync store (none without a data directory), reading and changing the document, the
// "sync_updated" hub event, and the routes GET/PUT /api/v1/sync (sealed) and /local/sync
// (plain).

#include <memory>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "httpx/request.h"
#include "server/route_table.h"
#include "store/sync_store.h"

namespace quorvane::server {

class EventBus;

// A console body of the sync document is read up to this many bytes.
inline constexpr size_t kLocalSyncBodyLimit = 2 * 1024 * 1024;

class WorkspaceSync {
 public:
  struct Deps {
    EventBus& bus;
  };
  explicit WorkspaceSync(Deps deps) : deps_(deps) {}

  // Start-up hands over the store of the data directory.
  void setSyncStore(std::shared_ptr<store::SyncStore> store);
  // Null without a data directory.
  std::shared_ptr<store::SyncStore> syncStore() const;

  // A copy of the document; without a store an empty one with the zero time.
  store::WorkspaceSyncState getSyncState() const;
  // Applies the patch; when that succeeded announces "sync_updated" with `origin` as source.
  // Without a store: an empty document, no change and no event. A failed write gives its error
  // (the change stays in memory) and no event.
  base::Result<store::WorkspaceSyncState> applySyncPatch(const store::SyncPatch& patch,
                                                         const std::string& origin);

 private:
  Deps deps_;
  mutable std::shared_mutex mu_;  // guards store_ (only the reference; the store locks itself)
  std::shared_ptr<store::SyncStore> store_;
};

// GET and PUT /api/v1/sync for signed devices ("mobile").
void AddSyncRoutes(RouteTable& table, WorkspaceSync& sync);
// GET /local/sync and PUT /local/sync for the console ("desktop").
HandlerResult handleLocalGetSync(const WorkspaceSync& sync);
HandlerResult handleLocalPutSync(WorkspaceSync& sync, httpx::Request& r);

}  // namespace quorvane::server
