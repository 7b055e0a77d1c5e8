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
  std::lock_guard lock(mu_);
  return now_;
}

TimePoint TestClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

bool TestClock::Sleep(Duration d, const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  const auto until = now_ + d;
  if (now_ >= until) return true;
  uint64_t hook = 0;
  if (ctx) {
    lock.unlock();
    hook = ctx->OnDone([this] {
      { std::lock_guard wake(mu_); }
      cv_.notify_all();
    });
    lock.lock();
  }
  ++sleepers_;
  cv_.notify_all();  // for WaitForSleepers
  cv_.wait(lock, [&] { return now_ >= until || (ctx && ctx->Done()); });
  --sleepers_;
  const bool passed = now_ >= until;
  lock.unlock();
  if (ctx && hook != 0) ctx->RemoveOnDone(hook);
  return passed;
}

void TestClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
    wall_ += d;
  }
  cv_.notify_all();
}

bool TestClock::WaitForSleepers(size_t n, Duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

size_t TestClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

}  // namespace quorvane::base
