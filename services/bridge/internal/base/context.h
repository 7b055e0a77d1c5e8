#pragma once
// Cancellation and deadlines. A Context is shared by everything that works for one request,
// turn or task; cancelling it wakes every waiter and cancels its children.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"  // SteadyClock, Duration

namespace quorvane::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that is never cancelled.
  static ContextPtr Background();
  // A child that ends when the parent ends or when the returned function is called.
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  // A child that also ends at the deadline ("context deadline exceeded").
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                        SteadyClock::time_point deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                                       Duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // The reason the context ended, or nothing while it runs.
  std::optional<Error> Err() const;
  std::optional<SteadyClock::time_point> Deadline() const { return deadline_; }

  // Blocks until the context ends or the timeout passes; true when it ended.
  bool WaitFor(Duration timeout) const;
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it already has).
  // The callback runs on the cancelling thread without any context lock held; it must not
  // block. Returns an id for RemoveOnDone (0 when it already ran).
  uint64_t OnDone(std::function<void()> fn);
  // Drops a callback; after it returns the callback is not running and will not run.
  void RemoveOnDone(uint64_t id);

  // Ends the context with the given error (first cancel wins).
  void Cancel(Error reason);

 private:
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  void cancelFromParent(const Error& reason);

  mutable Mutex mu_;
  mutable CondVar cv_;  // the context ended
  bool done_ GUARDED_BY(mu_) = false;
  std::optional<Error> err_ GUARDED_BY(mu_);
  // Set before the context is shared with anything and never changed afterwards: read freely.
  std::optional<SteadyClock::time_point> deadline_;
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_ GUARDED_BY(mu_);
  // id of the callback being run by Cancel, 0 if none
  uint64_t runningCallback_ GUARDED_BY(mu_) = 0;
  CondVar callbackDone_;  // runningCallback_ changed

  // The parent is held while this context runs (so that a cancel of an ancestor still reaches
  // it when intermediate contexts are no longer referenced elsewhere) and released once it ends.
  ContextPtr parent_ GUARDED_BY(mu_);
  uint64_t parentHook_ GUARDED_BY(mu_) = 0;  // OnDone id in the parent
  uint64_t timerId_ GUARDED_BY(mu_) = 0;     // deadline timer, 0 if none
};

}  // namespace quorvane::base
