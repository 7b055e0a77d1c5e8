#pragma once
// Waiting in tests for work that another thread or process does: poll a condition until it holds
// or a deadline passes. Tests wait on events, never on sleeps; the deadline is generous because
// the machine may be busy, and it is never the thing under test.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace quorvane::testing {

// How long a wait lasts unless its caller says otherwise.
inline constexpr std::chrono::milliseconds kWaitDeadline = std::chrono::seconds(30);

// Waits until `pred` holds, up to `deadline`. The result converts to bool; in a gtest assertion
// its failure message names `what` was awaited and for how long.
template <class Pred>
::testing::AssertionResult Eventually(std::string_view what, Pred&& pred,
                                      std::chrono::milliseconds deadline = kWaitDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) {
      return ::testing::AssertionFailure()
             << "still waiting for " << what << " after " << deadline.count() << " ms";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quorvane::testing
