#pragma once
// A bounded channel: senders never block (a full channel refuses the offer), receivers wait
// with a time limit and/or a context. A channel may also bound the bytes it holds, as the
// senders count them.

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
  // `byteLimit` 0: no bound on bytes, only on items.
  explicit Channel(size_t capacity, size_t byteLimit = 0)
      : capacity_(capacity == 0 ? 1 : capacity), byteLimit_(byteLimit) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Non-blocking send: false when the channel is full or closed. On a channel with a byte
  // bound, `bytes` is what the value counts; the offer is refused when it would pass the bound,
  // except into an empty channel, which takes any one value.
  bool TryOffer(T value, size_t bytes = 0) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      if (byteLimit_ != 0) {
        if (!items_.empty() && (bytes_ >= byteLimit_ || bytes > byteLimit_ - bytes_)) return false;
        bytes_ += bytes;
        sizes_.push_back(bytes);
      }
      // Only the first item wakes a receiver: a receiver that is awake takes what came after.
      wake = items_.empty() && waiting_ > 0;
      items_.push_back(std::move(value));
    }
    if (wake) cv_.notify_one();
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
  // The bytes held, as the offers counted them (0 without a byte bound).
  size_t Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  size_t Capacity() const { return capacity_; }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    popFrontLocked();
    return v;
  }

  // Waits up to `timeout` for an item; gives up early when `ctx` (may be null) ends.
  RecvStatus Receive(T& out, Duration timeout, const ContextPtr& ctx = nullptr) {
    return receiveUntil(untilOf(timeout), ctx, [&] {
      out = std::move(items_.front());
      popFrontLocked();
    });
  }
  // Waits without a time limit (but still ends with the context or the channel).
  RecvStatus Receive(T& out, const ContextPtr& ctx) {
    return receiveUntil(SteadyClock::time_point::max(), ctx, [&] {
      out = std::move(items_.front());
      popFrontLocked();
    });
  }

  // As Receive, but takes every queued item at once, in order, into `out` (which is emptied
  // first): one wait and one lock for a whole burst.
  RecvStatus ReceiveAll(std::deque<T>& out, Duration timeout, const ContextPtr& ctx = nullptr) {
    out.clear();
    return receiveUntil(untilOf(timeout), ctx, [&] { takeAllLocked(out); });
  }
  RecvStatus ReceiveAll(std::deque<T>& out, const ContextPtr& ctx) {
    out.clear();
    return receiveUntil(SteadyClock::time_point::max(), ctx, [&] { takeAllLocked(out); });
  }

 private:
  static SteadyClock::time_point untilOf(Duration timeout) {
    const SteadyClock::time_point now = SteadyClock::now();
    // Saturates: a huge timeout (Duration::max()) means no time limit instead of overflowing.
    return timeout > SteadyClock::time_point::max() - now ? SteadyClock::time_point::max()
                                                          : now + timeout;
  }

  void popFrontLocked() {
    items_.pop_front();
    if (byteLimit_ != 0) {
      bytes_ -= sizes_.front();
      sizes_.pop_front();
    }
  }

  void takeAllLocked(std::deque<T>& out) {
    // The emptied deque of the caller becomes the channel's: its storage is used again.
    out.swap(items_);
    sizes_.clear();
    bytes_ = 0;
  }

  template <class Take>
  RecvStatus receiveUntil(SteadyClock::time_point until, const ContextPtr& ctx, Take take) {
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
          take();
          status = RecvStatus::kOk;
          // An offer wakes one receiver only; pass what is left on to the next one.
          if (!items_.empty() && waiting_ > 0) cv_.notify_one();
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
        ++waiting_;
        bool timedOut = false;
        if (until == SteadyClock::time_point::max()) {
          cv_.wait(lock);
        } else {
          timedOut = cv_.wait_until(lock, until) == std::cv_status::timeout;
        }
        --waiting_;
        if (timedOut && items_.empty() && !closed_) {
          status = (ctx && ctx->Done()) ? RecvStatus::kCanceled : RecvStatus::kTimeout;
          break;
        }
      }
    }
    if (ctx && hook != 0) ctx->RemoveOnDone(hook);
    return status;
  }

  const size_t capacity_;
  const size_t byteLimit_;
  mutable std::mutex mu_;  // guards items_, sizes_, bytes_, waiting_ and closed_
  std::condition_variable cv_;
  std::deque<T> items_;
  std::deque<size_t> sizes_;  // what each item counts, with a byte bound only
  size_t bytes_ = 0;
  size_t waiting_ = 0;  // receivers asleep on cv_
  bool closed_ = false;
};

}  // namespace quorvane::base
