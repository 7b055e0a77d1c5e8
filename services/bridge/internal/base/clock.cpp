#include "base/clock.h"

#include <thread>

namespace quorvane::base {
namespace {

class MachineClock : public Clock {
 public:
  SteadyClock::time_point Now() const override { return SteadyClock::now(); }
  TimePoint WallNow() const override { return base::Now(); }
  bool Sleep(Duration d, const ContextPtr& ctx) override {
    if (ctx) return !ctx->WaitFor(d);
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
    return true;
  }
};

}  // namespace

const ClockPtr& RealClock() {
  // Leaked: usable from static destructors too.
  static const ClockPtr* clock = new ClockPtr(std::make_shared<MachineClock>());
  return *clock;
}

TestClock::TestClock() : now_(SteadyClock::now()), wall_(base::Now()) {}

SteadyClock::time_point TestClock::Now() const {
  MutexLock lock(mu_);
  return now_;
}

TimePoint TestClock::WallNow() const {
  MutexLock lock(mu_);
  return wall_;
}

bool TestClock::Sleep(Duration d, const ContextPtr& ctx) {
  MutexLock lock(mu_);
  const auto until = now_ + d;
  if (now_ >= until) return true;
  uint64_t hook = 0;
  if (ctx) {
    lock.Unlock();
    hook = ctx->OnDone([this] {
      { MutexLock wake(mu_); }
      cv_.NotifyAll();
    });
    lock.Lock();
  }
  ++sleepers_;
  cv_.NotifyAll();  // for WaitForSleepers
  while (!(now_ >= until || (ctx && ctx->Done()))) cv_.Wait(mu_);
  --sleepers_;
  const bool passed = now_ >= until;
  lock.Unlock();
  if (ctx && hook != 0) ctx->RemoveOnDone(hook);
  return passed;
}

void TestClock::Advance(Duration d) {
  {
    MutexLock lock(mu_);
    now_ += d;
    wall_ += d;
  }
  cv_.NotifyAll();
}

bool TestClock::WaitForSleepers(size_t n, Duration limit) {
  const auto deadline = DeadlineAfter(limit);
  MutexLock lock(mu_);
  while (sleepers_ < n) {
    if (!cv_.WaitUntil(mu_, deadline)) return sleepers_ >= n;
  }
  return true;
}

size_t TestClock::Sleepers() const {
  MutexLock lock(mu_);
  return sleepers_;
}

}  // namespace quorvane::base
