#pragma once
// Owned tasks. Work that outlives the call that started it (a turn, a session warm-up, an
// upload prune, a model refresh, a supervisor) runs on a thread of a TaskGroup: the group counts
// its tasks, hands each one a context that ends when the group shuts down, and joins them all
// in Shutdown, so that an owner that stops never leaves a thread behind.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace quorvane::base {

class TaskGroup {
 public:
  TaskGroup();
  // Shuts the group down.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a thread of its own with the group's context. False, and `fn` not run, once
  // Shutdown has begun or when no thread can be made.
  bool Go(std::function<void(const ContextPtr&)> fn);
  bool Go(std::function<void()> fn);

  // Tasks started and not yet returned.
  size_t Running() const;
  // Waits until no task runs, at most `limit`; true when none runs.
  bool WaitIdle(Duration limit);
  // The context every task gets; it ends when Shutdown begins.
  const ContextPtr& Ctx() const { return ctx_; }

  // Ends the group's context, refuses new tasks and joins every task (tasks started by tasks
  // included). A task that calls it is not waited for by itself. Later calls do nothing but
  // wait.
  void Shutdown();

 private:
  void reapLocked(std::vector<std::thread>& out) REQUIRES(mu_);

  ContextPtr ctx_;
  CancelFunc cancel_;
  mutable Mutex mu_;
  CondVar idle_;  // a task returned
  bool closed_ GUARDED_BY(mu_) = false;
  size_t running_ GUARDED_BY(mu_) = 0;
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::thread> threads_ GUARDED_BY(mu_);  // every thread not yet joined
  std::vector<uint64_t> finished_ GUARDED_BY(mu_);           // ids whose task has returned
};

}  // namespace quorvane::base
