#include "server/index/workspace_sync.h"

#include "server/events/hub_events.h"

namespace quorvane::server {

void WorkspaceSync::setSyncStore(std::shared_ptr<store::SyncStore> store) {
  base::WriterLock lock(mu_);
  store_ = std::move(store);
}

std::shared_ptr<store::SyncStore> WorkspaceSync::syncStore() const {
  base::ReaderLock lock(mu_);
  return store_;
}

store::WorkspaceSyncState WorkspaceSync::getSyncState() const {
  auto store = syncStore();
  return store ? store->Get() : store::WorkspaceSyncState{};
}

base::Result<store::WorkspaceSyncState> WorkspaceSync::applySyncPatch(
    const store::SyncPatch& patch, const std::string& origin) {
  auto store = syncStore();
  if (!store) return store::WorkspaceSyncState{};
  auto doc = store->Update(patch);
  if (!doc) return doc;
  HubEvent ev;
  ev.Type = "sync_updated";
  ev.Source = origin;
  deps_.bus.publish(std::move(ev));
  return doc;
}

}  // namespace quorvane::server
