#pragma once
// The workspace sync document as the server holds it: its hold on the sync store (none without
// a data directory), reading and changing the document, and the "sync_updated" hub event.

#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "store/sync_store.h"

namespace quorvane::server {

class EventBus;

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
  mutable base::SharedMutex mu_;
  // Only the reference: the store locks itself, after mu_ has been released.
  std::shared_ptr<store::SyncStore> store_ GUARDED_BY(mu_);
};

}  // namespace quorvane::server
