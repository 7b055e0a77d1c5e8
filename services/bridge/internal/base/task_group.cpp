#include "base/task_group.h"

#include <system_error>

namespace quorvane::base {

TaskGroup::TaskGroup() { std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background()); }

TaskGroup::~TaskGroup() { Shutdown(); }

void TaskGroup::reapLocked(std::vector<std::thread>& out) {
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

bool TaskGroup::Go(std::function<void(const ContextPtr&)> fn) {
  std::vector<std::thread> done;
  bool started = false;
  {
    MutexLock lock(mu_);
    reapLocked(done);
    if (!closed_) {
      const uint64_t id = ++nextId_;
      ++running_;
      try {
        threads_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                           fn(ctx_);
                           MutexLock end(mu_);
                           --running_;
                           finished_.push_back(id);
                           idle_.NotifyAll();
                         }));
        started = true;
      } catch (const std::system_error&) {
        --running_;
      }
    }
  }
  // Threads whose task returned are joined outside the lock; they are only exiting.
  for (auto& t : done) t.join();
  return started;
}

bool TaskGroup::Go(std::function<void()> fn) {
  return Go([fn = std::move(fn)](const ContextPtr&) { fn(); });
}

size_t TaskGroup::Running() const {
  MutexLock lock(mu_);
  return running_;
}

bool TaskGroup::WaitIdle(Duration limit) {
  const auto deadline = DeadlineAfter(limit);
  MutexLock lock(mu_);
  while (running_ != 0) {
    if (!idle_.WaitUntil(mu_, deadline)) return running_ == 0;
  }
  return true;
}

void TaskGroup::Shutdown() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  cancel_();
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::vector<std::thread> batch;
    {
      MutexLock lock(mu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->second.get_id() == self) {
          ++it;
          continue;
        }
        batch.push_back(std::move(it->second));
        it = threads_.erase(it);
      }
    }
    if (batch.empty()) break;
    for (auto& t : batch) t.join();
  }
}

}  // namespace quorvane::base
