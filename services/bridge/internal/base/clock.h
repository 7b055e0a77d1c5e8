#pragma once
// The clock that timed waits ask. Code that waits for a span of time (a back-off, the pause
// before a queued prompt starts, a cache's age, a supervisor's tick) takes a Clock, so that a
// test can move time on instead of sleeping. RealClock() is the machine's; TestClock moves only
// when told to.

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"

namespace quorvane::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for spans and deadlines.
  virtual SteadyClock::time_point Now() const = 0;
  // The wall clock, for stamps that are shown or stored.
  virtual TimePoint WallNow() const = 0;
  // Blocks until `d` has passed on this clock or `ctx` (may be null) ends. True when the time
  // passed, false when the context ended first.
  virtual bool Sleep(Duration d, const ContextPtr& ctx) = 0;
};
using ClockPtr = std::shared_ptr<Clock>;

// The machine's clock; one shared instance.
const ClockPtr& RealClock();

// A clock for tests: it stands still until Advance moves it, and Sleep returns when the moved
// time reaches its end. Thread-safe.
class TestClock : public Clock {
 public:
  TestClock();

  SteadyClock::time_point Now() const override;
  TimePoint WallNow() const override;
  bool Sleep(Duration d, const ContextPtr& ctx) override;

  // Moves both clocks on by `d` and wakes every sleeper whose time came.
  void Advance(Duration d);
  // Waits (in real time, at most `limit`) until at least `n` calls of Sleep are blocked.
  bool WaitForSleepers(size_t n, Duration limit = std::chrono::seconds(10));
  size_t Sleepers() const;

 private:
  mutable Mutex mu_;
  CondVar cv_;  // the clocks moved, a sleeper came or a sleeper's context ended
  SteadyClock::time_point now_ GUARDED_BY(mu_);
  TimePoint wall_ GUARDED_BY(mu_);
  size_t sleepers_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorvane::base
