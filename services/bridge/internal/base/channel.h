#pragma once
// A bounded channel: senders never block (a full channel refuses the offer), receivers wait
// with a time limit and/or a context. A channel may also bound the bytes it holds, as the
// senders count them, and may let items gather before it wakes its receiver (see Gathering).

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/mutex.h"

namespace quorvane::base {

enum class RecvStatus { kOk, kClosed, kTimeout, kCanceled };

// For the one receiver of a fast stream: once a receive has taken something, offers leave the
// receiver asleep for up to `window` while items gather (shorter for a fast stream: about the
// time a quarter of the slots take to fill at its rate); it then takes them all at one wake-up.
// An offer still wakes it at once when the items or bytes held reach half the bound, unless its
// own time comes before the other half could fill, and when the receiver took nothing for a
// whole window (the first item after a pause is not delayed). A wake-up costs the sender a
// system call and the machine a context switch per receiver; with many receivers of one sender
// that, not the copying, bounds the sender's rate.
//
// A gathering channel also hands each batch that ReceiveAll's caller is done with back to the
// sender, whose next offer frees it: memory goes back to the thread that allocated it, instead
// of every receiver contending for the allocator's lock of the sender's arena.
struct Gathering {
  Duration window{};  // zero: the first item into an empty channel wakes its receiver
};

template <class T>
class Channel {
 public:
  // `byteLimit` 0: no bound on bytes, only on items.
  explicit Channel(size_t capacity, size_t byteLimit = 0, Gathering gathering = {})
      : capacity_(capacity == 0 ? 1 : capacity),
        byteLimit_(byteLimit),
        window_(gathering.window < Duration::zero() ? Duration::zero() : gathering.window) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Non-blocking send: false when the channel is full or closed. On a channel with a byte
  // bound, `bytes` is what the value counts; the offer is refused when it would pass the bound,
  // except into an empty channel, which takes any one value. A refused value is not copied.
  bool TryOffer(const T& value, size_t bytes = 0) { return offer(value, bytes); }
  bool TryOffer(T&& value, size_t bytes = 0) { return offer(std::move(value), bytes); }

  // Closes the channel: later offers fail; receivers drain what is queued, then get kClosed.
  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.NotifyAll();
  }

  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  // The bytes held, as the offers counted them (0 without a byte bound).
  size_t Bytes() const {
    MutexLock lock(mu_);
    return bytes_;
  }
  size_t Capacity() const { return capacity_; }

  std::optional<T> TryReceive() {
    MutexLock lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    popFrontLocked();
    return v;
  }

  // Waits up to `timeout` for an item; gives up early when `ctx` (may be null) ends.
  RecvStatus Receive(T& out, Duration timeout, const ContextPtr& ctx = nullptr) {
    return receiveUntil(untilOf(timeout), ctx, [&] {
      mu_.AssertHeld();  // receiveUntil runs the take with mu_ held
      out = std::move(items_.front());
      popFrontLocked();
    });
  }
  // Waits without a time limit (but still ends with the context or the channel).
  RecvStatus Receive(T& out, const ContextPtr& ctx) {
    return receiveUntil(SteadyClock::time_point::max(), ctx, [&] {
      mu_.AssertHeld();  // receiveUntil runs the take with mu_ held
      out = std::move(items_.front());
      popFrontLocked();
    });
  }

  // As Receive, but takes every queued item at once, in order, into `out` (which is emptied
  // first): one wait and one lock for a whole burst.
  RecvStatus ReceiveAll(std::deque<T>& out, Duration timeout, const ContextPtr& ctx = nullptr) {
    retire(out);
    return receiveUntil(untilOf(timeout), ctx, [&] {
      mu_.AssertHeld();  // receiveUntil runs the take with mu_ held
      takeAllLocked(out);
    });
  }
  RecvStatus ReceiveAll(std::deque<T>& out, const ContextPtr& ctx) {
    retire(out);
    return receiveUntil(SteadyClock::time_point::max(), ctx, [&] {
      mu_.AssertHeld();  // receiveUntil runs the take with mu_ held
      takeAllLocked(out);
    });
  }

 private:
  template <class V>
  bool offer(V&& value, size_t bytes) {
    bool wake = false, gatherWake = false;
    // A batch the receiver handed back, freed when the offer returns (an empty deque is not
    // free to make, hence the optional).
    std::optional<std::deque<T>> done;
    {
      MutexLock lock(mu_);
      if (!retired_.empty()) done.emplace().swap(retired_);
      if (closed_ || items_.size() >= capacity_) return false;
      const size_t bytesBefore = bytes_;
      if (byteLimit_ != 0) {
        if (!items_.empty() && (bytes_ >= byteLimit_ || bytes > byteLimit_ - bytes_)) return false;
        bytes_ += bytes;
        sizes_.push_back(bytes);
      }
      // Only the first item wakes a receiver: a receiver that is awake takes what came after.
      wake = items_.empty() && waiting_ > 0;
      items_.push_back(std::forward<V>(value));
      ++accepted_;
      // As the channel crosses half its bound, a gathering receiver is woken unless its own
      // time comes first: before the other half would fill at the rate of the first.
      if (gathering_ > 0 &&
          (items_.size() == (capacity_ + 1) / 2 ||
           (byteLimit_ != 0 && bytesBefore < byteLimit_ / 2 && bytes_ >= byteLimit_ / 2))) {
        const SteadyClock::time_point now = SteadyClock::now();
        gatherWake = lastTake_ + span_ - now > now - lastTake_;
      }
    }
    // With a receiver gathering, a single wake might reach it rather than a waiting one.
    if (gatherWake) {
      cv_.NotifyAll();
    } else if (wake) {
      cv_.NotifyOne();
    }
    return true;
  }

  static SteadyClock::time_point untilOf(Duration timeout) {
    const SteadyClock::time_point now = SteadyClock::now();
    // Saturates: a huge timeout (Duration::max()) means no time limit instead of overflowing.
    return timeout > SteadyClock::time_point::max() - now ? SteadyClock::time_point::max()
                                                          : now + timeout;
  }

  void popFrontLocked() REQUIRES(mu_) {
    items_.pop_front();
    if (byteLimit_ != 0) {
      bytes_ -= sizes_.front();
      sizes_.pop_front();
    }
  }

  // Empties a caller's finished batch: a gathering channel keeps it for the sender to free
  // (one batch at a time; while one waits, the caller frees its own).
  void retire(std::deque<T>& out) {
    if (out.empty()) return;
    if (window_ != Duration::zero()) {
      MutexLock lock(mu_);
      if (retired_.empty()) {
        retired_.swap(out);
        return;
      }
    }
    out.clear();
  }

  void takeAllLocked(std::deque<T>& out) REQUIRES(mu_) {
    // The emptied deque of the caller becomes the channel's: its storage is used again.
    out.swap(items_);
    sizes_.clear();
    bytes_ = 0;
  }

  // After a take: how long the receiver may gather next. The stream's rate, measured over at
  // least a window or a quarter of the slots, sets it so that about a quarter of the slots fill
  // meanwhile, up to the window.
  void tookLocked() REQUIRES(mu_) {
    const SteadyClock::time_point now = SteadyClock::now();
    lastTake_ = now;
    const uint64_t quarter = (capacity_ + 3) / 4;
    const uint64_t arrivals = accepted_ - markAccepted_;
    const Duration elapsed = now - mark_;
    if (arrivals < quarter && elapsed < window_) return;
    span_ = window_;
    if (arrivals > quarter) {
      span_ = std::min(window_, elapsed * static_cast<int64_t>(quarter) /
                                    static_cast<int64_t>(arrivals));
    }
    mark_ = now;
    markAccepted_ = accepted_;
  }

  template <class Take>
  RecvStatus receiveUntil(SteadyClock::time_point until, const ContextPtr& ctx, Take take) {
    uint64_t hook = 0;
    if (ctx) {
      hook = ctx->OnDone([this] {
        { MutexLock lock(mu_); }
        cv_.NotifyAll();
      });
    }
    RecvStatus status;
    {
      MutexLock lock(mu_);
      for (;;) {
        if (!items_.empty()) {
          take();
          status = RecvStatus::kOk;
          if (window_ != Duration::zero()) tookLocked();
          // An offer wakes one receiver only; pass what is left on to the next one.
          if (!items_.empty() && waiting_ > 0) cv_.NotifyOne();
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
        if (window_ != Duration::zero()) {
          // Within a window of the last take: sleep to its end (or the caller's limit) while
          // offers gather, unless one of them crosses half the bound, a close or the context.
          const SteadyClock::time_point now = SteadyClock::now();
          const SteadyClock::time_point gatherUntil = lastTake_ + span_;
          if (now < gatherUntil) {
            if (now >= until) {
              status = RecvStatus::kTimeout;
              break;
            }
            ++gathering_;
            cv_.WaitUntil(mu_, std::min(gatherUntil, until));
            --gathering_;
            continue;
          }
        }
        ++waiting_;
        bool timedOut = false;
        if (until == SteadyClock::time_point::max()) {
          cv_.Wait(mu_);
        } else {
          timedOut = !cv_.WaitUntil(mu_, until);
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
  const Duration window_;
  // A leaf lock: held for the few steps of one call (never while freeing a batch or waking a
  // receiver), and given up while a receiver waits on cv_.
  mutable Mutex mu_;
  CondVar cv_;  // an item came, the channel closed, or a receiver's context ended
  std::deque<T> items_ GUARDED_BY(mu_);
  std::deque<size_t> sizes_ GUARDED_BY(mu_);  // what each item counts, with a byte bound only
  // a batch the receiver is done with, for the next offer to free
  std::deque<T> retired_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  size_t waiting_ GUARDED_BY(mu_) = 0;    // receivers asleep on cv_ until an offer wakes them
  size_t gathering_ GUARDED_BY(mu_) = 0;  // receivers asleep on cv_ to the end of their window
  // Gathering: the last receive that took something, the span the receiver may gather after
  // it, the offers accepted so far, and where the current rate measurement started.
  SteadyClock::time_point lastTake_ GUARDED_BY(mu_){};
  Duration span_ GUARDED_BY(mu_) = window_;
  uint64_t accepted_ GUARDED_BY(mu_) = 0;
  SteadyClock::time_point mark_ GUARDED_BY(mu_){};
  uint64_t markAccepted_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace quorvane::base
