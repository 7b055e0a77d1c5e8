#pragma once
// The work under way on one agent client (turns, warm-ups, permission questions), so that
// stopping the agent ends all of it at once. Each piece runs on a child of its own context that
// a stop cancels; whatever that piece then waits on or writes ends with the stop's error, and
// its recoveries, which look at the context first, start nothing.

#include <cstdint>
#include <map>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace quorvane::provider {

class StopScope {
 public:
  // One piece of work: its context ends when the parent ends, or at the next stop.
  class Entry {
   public:
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();
    const base::ContextPtr& ctx() const { return ctx_; }
    // Whether a stop ended the work, rather than its parent.
    bool stopped() const { return ctx_->Done() && !(parent_ && parent_->Done()); }

   private:
    friend class StopScope;
    Entry(StopScope& scope, uint64_t id, base::ContextPtr parent, base::ContextPtr ctx,
          base::CancelFunc cancel)
        : scope_(scope),
          id_(id),
          parent_(std::move(parent)),
          ctx_(std::move(ctx)),
          cancel_(std::move(cancel)) {}
    StopScope& scope_;
    const uint64_t id_;
    const base::ContextPtr parent_;  // null for work on the background
    const base::ContextPtr ctx_;
    const base::CancelFunc cancel_;
  };

  // The work begins on a child of `parent` (the background when null).
  Entry enter(const base::ContextPtr& parent);
  // Ends every piece of work entered before this call with `reason`; returns how many.
  size_t stopAll(const base::Error& reason);

 private:
  base::Mutex mu_;  // a leaf (the cancels run outside it)
  std::map<uint64_t, base::ContextPtr> live_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorvane::provider
