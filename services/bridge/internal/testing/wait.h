#pragma once
// Waiting in tests for work that another thread or process does: poll a condition until it holds
// or a deadline passes. Tests wait on events, never on sleeps; the deadline is generous because
// the machine may be busy, and it is never the thing under test.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace quorvane::testing {

// How long a wait lasts unless its caller says otherwise.
inline constexpr std::chrono::milliseconds kWaitDeadline = std::chrono::seconds(30);

// Waits until `pred` holds, up to `deadline`. The result converts to bool; in a gtest assertion
// its failure message names `what` was awaited and for how long. The condition is asked at once,
// then after 1, 2, 4 and 8 ms and every 10 ms after that: quick for work that is nearly done,
// light on the machine for a condition that starts a process to find out.
template <class Pred>
::testing::AssertionResult Eventually(std::string_view what, Pred&& pred,
                                      std::chrono::milliseconds deadline = kWaitDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::chrono::milliseconds pause(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) {
      return ::testing::AssertionFailure()
             << "still waiting for " << what << " after " << deadline.count() << " ms";
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quorvane::testing
