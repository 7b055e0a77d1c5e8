#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/clock.h"

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, ShutdownEndsTheContextAndJoinsEveryTaskAndItsChildren) {
  TaskGroup g;
  std::atomic<int> ended{0}, children{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(g.Go([&](const ContextPtr& ctx) {
      // A task that starts another one before waiting for the end.
      if (g.Go([&](const ContextPtr& c) {
            c->Wait();
            ++ended;
          })) {
        ++children;
      }
      ctx->Wait();
      ++ended;
    }));
  }
  while (children.load() < 3) std::this_thread::yield();
  EXPECT_EQ(g.Running(), 6u);
  g.Shutdown();
  EXPECT_EQ(ended.load(), 6);
  EXPECT_EQ(g.Running(), 0u);
  EXPECT_FALSE(g.Go([] {}));  // refused once shut down
  g.Shutdown();               // again: nothing left to do
}

TEST(TaskGroup, CountsRunningTasksAndWaitsForIdle) {
  TaskGroup g;
  auto [gate, open] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(g.Go([gate = gate] { gate->Wait(); }));
  EXPECT_EQ(g.Running(), 1u);
  EXPECT_FALSE(g.WaitIdle(1ms));
  open();
  EXPECT_TRUE(g.WaitIdle(10s));
  // Finished threads are joined by the next start; the group keeps working.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(g.Go([&] { ran = true; }));
  EXPECT_TRUE(g.WaitIdle(10s));
  EXPECT_TRUE(ran.load());
}

TEST(TestClock, SleepersWakeWhenTimeIsMovedOrTheirContextEnds) {
  TestClock clock;
  const auto start = clock.Now();
  std::atomic<int> woke{0};
  std::atomic<bool> longResult{true};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread shortSleeper([&] {
    EXPECT_TRUE(clock.Sleep(100ms, nullptr));
    ++woke;
  });
  std::thread longSleeper([&, ctx = ctx] {
    longResult = clock.Sleep(1h, ctx);
    ++woke;
  });
  ASSERT_TRUE(clock.WaitForSleepers(2));
  clock.Advance(99ms);
  EXPECT_EQ(clock.Sleepers(), 2u);  // not yet: both still wait
  clock.Advance(1ms);
  shortSleeper.join();
  EXPECT_EQ(woke.load(), 1);
  cancel();
  longSleeper.join();
  EXPECT_FALSE(longResult.load());
  EXPECT_EQ(clock.Now() - start, 100ms);
  EXPECT_TRUE(clock.Sleep(0ms, nullptr));
}

TEST(RealClock, SleepEndsEarlyWithItsContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(RealClock()->Sleep(1h, ctx));
  EXPECT_TRUE(RealClock()->Sleep(1ms, nullptr));
}

}  // namespace
}  // namespace quorvane::base
