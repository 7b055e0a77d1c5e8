#pragma once
// A bounded channel: senders never block (a full channel refuses the offer), receivers wait
// with a time limit and/or a context.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace quorvane::base {

enum class RecvStatus { kOk, kClosed, kTimeout, kCanceled };

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Non-blocking send: false when the channel is full or closed.
  bool TryOffer(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Closes the channel: later offers fail; receivers drain what is queued, then get kClosed.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Waits up to `timeout` for an item; gives up early when `ctx` (may be null) ends.
  RecvStatus Receive(T& out, Duration timeout, const ContextPtr& ctx = nullptr) {
    const SteadyClock::time_point now = SteadyClock::now();
    // Saturates: a huge timeout (Duration::max()) means no time limit instead of overflowing.
    const SteadyClock::time_point until =
        timeout > SteadyClock::time_point::max() - now ? SteadyClock::time_point::max() : now + timeout;
    return receiveUntil(out, until, ctx);
  }
  // Waits without a time limit (but still ends with the context or the channel).
  RecvStatus Receive(T& out, const ContextPtr& ctx) {
    return receiveUntil(out, SteadyClock::time_point::max(), ctx);
  }

 private:
  RecvStatus receiveUntil(T& out, SteadyClock::time_point until, const ContextPtr& ctx) {
    uint64_t hook = 0;
    if (ctx) {
      hook = ctx->OnDone([this] {
        { std::lock_guard lock(mu_); }
        cv_.notify_all();
      });
    }
    RecvStatus status;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (!items_.empty()) {
          out = std::move(items_.front());
          items_.pop_front();
          status = RecvStatus::kOk;
          break;
        }
        if (closed_) {
          status = RecvStatus::kClosed;
          break;
        }
        if (ctx && ctx->Done()) {
          status = RecvStatus::kCanceled;
          break;
        }
        if (until == SteadyClock::time_point::max()) {
          cv_.wait(lock);
        } else if (cv_.wait_until(lock, until) == std::cv_status::timeout && items_.empty() &&
                   !closed_) {
          status = (ctx && ctx->Done()) ? RecvStatus::kCanceled : RecvStatus::kTimeout;
          break;
        }
      }
    }
    if (ctx && hook != 0) ctx->RemoveOnDone(hook);
    return status;
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_ and closed_
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace quorvane::base
