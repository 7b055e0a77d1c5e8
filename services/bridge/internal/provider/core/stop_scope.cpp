#include "provider/core/stop_scope.h"

#include <vector>

namespace quorvane::provider {

StopScope::Entry::~Entry() {
  {
    base::MutexLock lock(scope_.mu_);
    scope_.live_.erase(id_);
  }
  // Lets go of the parent's hook.
  cancel_();
}

StopScope::Entry StopScope::enter(const base::ContextPtr& parent) {
  auto [ctx, cancel] = base::Context::WithCancel(parent ? parent : base::Context::Background());
  base::MutexLock lock(mu_);
  const uint64_t id = ++nextId_;
  live_[id] = ctx;
  return Entry(*this, id, parent, std::move(ctx), std::move(cancel));
}

size_t StopScope::stopAll(const base::Error& reason) {
  std::vector<base::ContextPtr> stopping;
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, ctx] : live_) stopping.push_back(ctx);
  }
  for (const auto& ctx : stopping) ctx->Cancel(reason);
  return stopping.size();
}

}  // namespace quorvane::provider
