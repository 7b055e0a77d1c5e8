#include "base/context.h"

#include <algorithm>

#include "base/timer.h"

namespace quorvane::base {
namespace {

// The callbacks this thread is running right now (innermost first), so that RemoveOnDone called
// from inside a callback does not wait for itself.
struct RunningFrame {
  const Context* ctx;
  uint64_t id;
  const RunningFrame* prev;
};
thread_local const RunningFrame* tlsRunning = nullptr;

bool RunningOnThisThread(const Context* ctx, uint64_t id) {
  for (const RunningFrame* f = tlsRunning; f != nullptr; f = f->prev) {
    if (f->ctx == ctx && f->id == id) return true;
  }
  return false;
}

// Waits longer than this are treated as waiting forever (avoids time_point overflow).
constexpr Duration kForever = std::chrono::hours(24 * 365 * 100);

}  // namespace

ContextPtr Context::Background() {
  // Leaked: never destroyed, so it is usable from static destructors too.
  static const ContextPtr* background = new ContextPtr(std::make_shared<Context>(Private{}));
  return *background;
}

namespace {
bool IsBackground(const Context* ctx) { return ctx == Context::Background().get(); }
}  // namespace

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  std::optional<SteadyClock::time_point> inherited = parent ? parent->Deadline() : std::nullopt;
  if (inherited) return WithDeadline(parent, *inherited);
  auto child = std::make_shared<Context>(Private{});
  if (parent) {
    {
      MutexLock lock(child->mu_);
      child->parent_ = parent;
    }
    Context* p = parent.get();
    std::weak_ptr<Context> weak = child;
    uint64_t hook = parent->OnDone([weak, p] {
      if (auto c = weak.lock()) c->cancelFromParent(p->Err().value_or(Error::Canceled()));
    });
    MutexLock lock(child->mu_);
    // When the parent had already ended (hook 0) or ended meanwhile, the hook has run and is gone.
    if (!child->done_) child->parentHook_ = hook;
  }
  CancelFunc cancel = [child] { child->Cancel(Error::Canceled()); };
  return {child, std::move(cancel)};
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent,
                                                        SteadyClock::time_point deadline) {
  auto child = std::make_shared<Context>(Private{});
  std::optional<SteadyClock::time_point> pd = parent ? parent->Deadline() : std::nullopt;
  // Set before the child is shared with anything; never changed afterwards.
  child->deadline_ = pd ? std::min(*pd, deadline) : deadline;
  if (parent) {
    {
      MutexLock lock(child->mu_);
      child->parent_ = parent;
    }
    Context* p = parent.get();
    std::weak_ptr<Context> weak = child;
    uint64_t hook = parent->OnDone([weak, p] {
      if (auto c = weak.lock()) c->cancelFromParent(p->Err().value_or(Error::Canceled()));
    });
    MutexLock lock(child->mu_);
    if (!child->done_) child->parentHook_ = hook;
  }
  // The child keeps its own timer even for an inherited deadline: a parent that nobody references
  // any more is destroyed together with its timer.
  if (!child->Done()) {
    if (*child->deadline_ <= SteadyClock::now()) {
      child->Cancel(Error::DeadlineExceeded());
    } else {
      std::weak_ptr<Context> weak = child;
      uint64_t timer = ScheduleAt(*child->deadline_, [weak] {
        if (auto c = weak.lock()) c->Cancel(Error::DeadlineExceeded());
      });
      bool stale = false;
      {
        MutexLock lock(child->mu_);
        if (child->done_) {
          stale = true;
        } else {
          child->timerId_ = timer;
        }
      }
      if (stale) CancelTimer(timer);
    }
  }
  CancelFunc cancel = [child] { child->Cancel(Error::Canceled()); };
  return {child, std::move(cancel)};
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Duration timeout) {
  const SteadyClock::time_point now = SteadyClock::now();
  const SteadyClock::time_point deadline =
      timeout > SteadyClock::time_point::max() - now ? SteadyClock::time_point::max() : now + timeout;
  return WithDeadline(parent, deadline);
}

Context::~Context() {
  // Nothing else can reach this context now; the hook in the parent and the timer only hold
  // weak references, and are dropped here so that neither leaks.
  if (timerId_ != 0) CancelTimer(timerId_);
  if (parent_ && parentHook_ != 0) parent_->RemoveOnDone(parentHook_);
}

bool Context::Done() const {
  MutexLock lock(mu_);
  return done_;
}

std::optional<Error> Context::Err() const {
  MutexLock lock(mu_);
  return err_;
}

bool Context::WaitFor(Duration timeout) const {
  if (timeout >= kForever) {
    Wait();
    return true;
  }
  const auto deadline = DeadlineAfter(timeout);
  MutexLock lock(mu_);
  if (timeout <= Duration::zero()) return done_;
  while (!done_) {
    if (!cv_.WaitUntil(mu_, deadline)) return done_;
  }
  return true;
}

void Context::Wait() const {
  MutexLock lock(mu_);
  while (!done_) cv_.Wait(mu_);
}

uint64_t Context::OnDone(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    if (!done_) {
      const uint64_t id = nextId_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) {
  if (id == 0) return;
  std::function<void()> dropped;  // destroyed after the lock is released
  MutexLock lock(mu_);
  // callbacks_ is sorted by id: ascending while running, descending once Cancel has reversed it.
  auto it = done_ ? std::lower_bound(callbacks_.begin(), callbacks_.end(), id,
                                     [](const auto& e, uint64_t v) { return e.first > v; })
                  : std::lower_bound(callbacks_.begin(), callbacks_.end(), id,
                                     [](const auto& e, uint64_t v) { return e.first < v; });
  if (it != callbacks_.end() && it->first == id) {
    dropped = std::move(it->second);
    callbacks_.erase(it);
    lock.Unlock();
    return;
  }
  if (runningCallback_ == id && !RunningOnThisThread(this, id)) {
    while (runningCallback_ == id) callbackDone_.Wait(mu_);
  }
}

void Context::Cancel(Error reason) {
  // Keeps this context alive while its callbacks run (a callback may drop the last reference).
  if (IsBackground(this)) return;  // never cancelled
  ContextPtr self = weak_from_this().lock();
  uint64_t hook = 0;
  uint64_t timer = 0;
  {
    MutexLock lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(reason);
    hook = parentHook_;
    parentHook_ = 0;
    timer = timerId_;
    timerId_ = 0;
    // Run in registration order by popping from the back.
    std::reverse(callbacks_.begin(), callbacks_.end());
  }
  cv_.NotifyAll();

  for (;;) {
    std::function<void()> fn;
    uint64_t id;
    {
      MutexLock lock(mu_);
      if (callbacks_.empty()) break;
      id = callbacks_.back().first;
      fn = std::move(callbacks_.back().second);
      callbacks_.pop_back();
      runningCallback_ = id;
    }
    RunningFrame frame{this, id, tlsRunning};
    tlsRunning = &frame;
    fn();
    fn = nullptr;
    tlsRunning = frame.prev;
    {
      MutexLock lock(mu_);
      runningCallback_ = 0;
    }
    callbackDone_.NotifyAll();
  }

  if (timer != 0) CancelTimer(timer);
  ContextPtr parent;
  {
    MutexLock lock(mu_);
    parent = std::move(parent_);
  }
  if (parent && hook != 0) parent->RemoveOnDone(hook);
}

void Context::cancelFromParent(const Error& reason) {
  {
    MutexLock lock(mu_);
    // The parent drops the hook itself while running it.
    parentHook_ = 0;
  }
  Cancel(reason);
}

}  // namespace quorvane::base
