#pragma once
// One process-wide timer thread for deadlines and delayed work.

#include <cstdint>
#include <functional>

#include "base/time.h"

namespace quorvane::base {

// Runs `fn` on the timer thread at `when` (fn must be short and must not block).
// Gives an id for CancelTimer.
uint64_t ScheduleAt(SteadyClock::time_point when, std::function<void()> fn);
uint64_t ScheduleAfter(Duration delay, std::function<void()> fn);
// Drops a pending timer. When the timer is running on the timer thread right now, waits for it
// to finish (unless called from the timer thread itself). Gives true when it was still pending.
bool CancelTimer(uint64_t id);

}  // namespace quorvane::base
