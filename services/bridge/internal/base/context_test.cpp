#include "base/context.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/timer.h"

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_EQ(bg, Context::Background());
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Err());
  EXPECT_FALSE(bg->Deadline());
  EXPECT_FALSE(bg->WaitFor(1ms));
  bg->Cancel(Error::Canceled());
  EXPECT_FALSE(bg->Done());
}

TEST(ContextTest, CancelPropagatesToChildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::WithCancel(child);
  auto [sibling, cancelSibling] = Context::WithCancel(parent);
  EXPECT_FALSE(grandchild->Done());

  cancelSibling();  // a child's cancel does not reach the parent
  EXPECT_TRUE(sibling->Done());
  EXPECT_FALSE(parent->Done());

  cancel();
  for (const auto& c : {parent, child, grandchild}) {
    ASSERT_TRUE(c->Done());
    EXPECT_EQ(c->Err()->Message(), "context canceled");
    EXPECT_EQ(c->Err()->Kind(), ErrorKind::kCanceled);
  }
  cancel();  // idempotent
  cancelChild();
  EXPECT_EQ(child->Err()->Message(), "context canceled");
}

TEST(ContextTest, ChildOfEndedParentEndsAtOnce) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  parent->Cancel(Error("custom reason"));
  auto [child, cancelChild] = Context::WithCancel(parent);
  ASSERT_TRUE(child->Done());
  EXPECT_EQ(child->Err()->Message(), "custom reason");  // the parent's error
  EXPECT_EQ(parent->Err()->Message(), "custom reason");
}

TEST(ContextTest, FirstCancelWins) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx->Cancel(Error::DeadlineExceeded());
  cancel();
  EXPECT_EQ(ctx->Err()->Message(), "context deadline exceeded");
}

TEST(ContextTest, DeadlineFires) {
  auto start = SteadyClock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx->Deadline());
  EXPECT_FALSE(ctx->Done());
  auto [child, cancelChild] = Context::WithCancel(ctx);
  EXPECT_EQ(child->Deadline(), ctx->Deadline());  // inherited
  EXPECT_TRUE(ctx->WaitFor(2s));
  EXPECT_GE(SteadyClock::now() - start, 20ms);
  EXPECT_EQ(ctx->Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(ctx->Err()->Is(ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(child->WaitFor(1s));
  EXPECT_EQ(child->Err()->Message(), "context deadline exceeded");
  cancel();
  EXPECT_EQ(ctx->Err()->Message(), "context deadline exceeded");
}

TEST(ContextTest, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), SteadyClock::now() - 1s);
  ASSERT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err()->Message(), "context deadline exceeded");
}

TEST(ContextTest, EarlierParentDeadlineWins) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 10ms);
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(child->Deadline(), parent->Deadline());
  auto [later, c3] = Context::WithTimeout(Context::Background(), 1h);
  auto [sooner, c4] = Context::WithTimeout(later, 10ms);
  EXPECT_LT(*sooner->Deadline(), *later->Deadline());
  EXPECT_TRUE(child->WaitFor(2s));
  EXPECT_TRUE(sooner->WaitFor(2s));
  EXPECT_FALSE(later->Done());
}

TEST(ContextTest, CancelBeforeDeadline) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  cancel();
  EXPECT_EQ(ctx->Err()->Message(), "context canceled");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ctx->Err()->Message(), "context canceled");
}

TEST(ContextTest, HugeTimeoutDoesNotOverflow) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), Duration::max());
  EXPECT_FALSE(ctx->Done());
  EXPECT_FALSE(ctx->WaitFor(1ms));
  cancel();
  EXPECT_TRUE(ctx->WaitFor(Duration::max()));
}

TEST(ContextTest, WaitForTiming) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto start = SteadyClock::now();
  EXPECT_FALSE(ctx->WaitFor(15ms));
  auto waited = SteadyClock::now() - start;
  EXPECT_GE(waited, 15ms);
  EXPECT_LT(waited, 1s);
  EXPECT_FALSE(ctx->WaitFor(0ms));
  EXPECT_FALSE(ctx->WaitFor(-5ms));

  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  start = SteadyClock::now();
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_LT(SteadyClock::now() - start, 2s);
  t.join();
  ctx->Wait();  // returns at once
  EXPECT_TRUE(ctx->WaitFor(0ms));
}

TEST(ContextTest, OnDone) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<int> order;
  ctx->OnDone([&] { order.push_back(1); });
  uint64_t removed = ctx->OnDone([&] { order.push_back(99); });
  ctx->OnDone([&] { order.push_back(2); });
  EXPECT_NE(removed, 0u);
  ctx->RemoveOnDone(removed);
  ctx->RemoveOnDone(removed);  // twice is harmless
  ctx->RemoveOnDone(12345);    // unknown id
  cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  cancel();
  EXPECT_EQ(order.size(), 2u);  // once only

  // After the end: runs at once on this thread and gives 0.
  bool ran = false;
  std::thread::id where;
  EXPECT_EQ(ctx->OnDone([&] {
    ran = true;
    where = std::this_thread::get_id();
  }),
            0u);
  EXPECT_TRUE(ran);
  EXPECT_EQ(where, std::this_thread::get_id());
  ctx->RemoveOnDone(0);
}

TEST(ContextTest, CallbackCanRemoveItselfAndOthers) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  uint64_t self = 0, later = 0;
  bool laterRan = false;
  self = ctx->OnDone([&] {
    ctx->RemoveOnDone(self);   // itself: must not deadlock
    ctx->RemoveOnDone(later);  // a pending one: must not run
  });
  later = ctx->OnDone([&] { laterRan = true; });
  cancel();
  EXPECT_FALSE(laterRan);
}

TEST(ContextTest, CallbackMayDropLastReference) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto holder = std::make_shared<ContextPtr>();
  auto [child, cancelChild] = Context::WithCancel(parent);
  *holder = child;
  child.reset();
  cancelChild = nullptr;
  // The child's own callback destroys the last reference to it while it runs.
  (*holder)->OnDone([holder] { holder->reset(); });
  cancel();
  EXPECT_FALSE(*holder);
}

TEST(ContextTest, RemoveOnDoneWaitsForRunningCallback) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> started{false}, finished{false};
    uint64_t id = ctx->OnDone([&] {
      started = true;
      std::this_thread::sleep_for(2ms);
      finished = true;
    });
    std::thread t([c = cancel] { c(); });
    while (!started) std::this_thread::yield();
    ctx->RemoveOnDone(id);
    EXPECT_TRUE(finished);  // not running any more when RemoveOnDone returns
    t.join();
  }
}

TEST(ContextTest, ChildrenDoNotLeakHooksOrKeepParentsAlive) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  std::weak_ptr<Context> weakChild;
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancelChild] = Context::WithTimeout(parent, 1h);
    weakChild = child;
    if (i % 2 == 0) cancelChild();  // half cancelled, half just dropped
  }
  EXPECT_TRUE(weakChild.expired());
  // The parent holds no hooks now: a callback registered now is the only one.
  int ran = 0;
  parent->OnDone([&] { ++ran; });
  cancel();
  EXPECT_EQ(ran, 1);

  // A child keeps its parent only while it runs.
  std::weak_ptr<Context> weakParent;
  ContextPtr child;
  {
    auto [p, pc] = Context::WithCancel(Context::Background());
    weakParent = p;
    auto [c, cc] = Context::WithCancel(p);
    child = c;
    cc();
  }
  EXPECT_TRUE(weakParent.expired());
  EXPECT_TRUE(child->Done());
}

TEST(ContextTest, CancelReachesThroughUnreferencedMiddle) {
  auto [root, cancelRoot] = Context::WithCancel(Context::Background());
  ContextPtr leaf;
  {
    auto [middle, cancelMiddle] = Context::WithCancel(root);
    auto [l, cl] = Context::WithCancel(middle);
    leaf = l;
  }
  EXPECT_FALSE(leaf->Done());
  cancelRoot();
  EXPECT_TRUE(leaf->Done());
}

TEST(ContextTest, ConcurrentCancelAndRegister) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancelRoot] = Context::WithCancel(Context::Background());
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, r = root] {
        for (int i = 0; i < 20; ++i) {
          auto [c, cc] = Context::WithCancel(r);
          uint64_t id = c->OnDone([&] { ++ran; });
          if (i % 3 == 0) c->RemoveOnDone(id);
          if (i % 2 == 0) cc();
        }
      });
    }
    std::thread canceller([c = cancelRoot] { c(); });
    for (auto& t : threads) t.join();
    canceller.join();
    EXPECT_TRUE(root->Done());
  }
}

TEST(TimerTest, RunsInOrderAndCancels) {
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> count{0};
  auto now = SteadyClock::now();
  ScheduleAt(now + 20ms, [&] {
    std::lock_guard l(mu);
    order.push_back(3);
    ++count;
  });
  ScheduleAt(now + 5ms, [&] {
    std::lock_guard l(mu);
    order.push_back(1);
    ++count;
  });
  uint64_t dropped = ScheduleAfter(10ms, [&] {
    std::lock_guard l(mu);
    order.push_back(99);
  });
  ScheduleAt(now + 10ms, [&] {
    std::lock_guard l(mu);
    order.push_back(2);
    ++count;
  });
  EXPECT_TRUE(CancelTimer(dropped));
  EXPECT_FALSE(CancelTimer(dropped));
  EXPECT_FALSE(CancelTimer(0));
  auto deadline = SteadyClock::now() + 2s;
  while (count < 3 && SteadyClock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::lock_guard l(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TimerTest, CancelWaitsForRunningTimer) {
  std::atomic<bool> started{false}, finished{false};
  uint64_t id = ScheduleAfter(0ms, [&] {
    started = true;
    std::this_thread::sleep_for(5ms);
    finished = true;
  });
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(CancelTimer(id));
  EXPECT_TRUE(finished);
}

TEST(TimerTest, CancelFromTimerThreadDoesNotWait) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> id{0};
  std::atomic<bool> ready{false};
  id = ScheduleAfter(1ms, [&] {
    while (!ready) std::this_thread::yield();
    EXPECT_FALSE(CancelTimer(id));  // itself, on the timer thread
    done = true;
  });
  ready = true;
  auto deadline = SteadyClock::now() + 2s;
  while (!done && SteadyClock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done);
}

TEST(TimerTest, FarAwayTimer) {
  uint64_t id = ScheduleAt(SteadyClock::time_point::max(), [] { ADD_FAILURE() << "ran"; });
  uint64_t id2 = ScheduleAfter(Duration::max(), [] { ADD_FAILURE() << "ran"; });
  std::atomic<bool> ran{false};
  ScheduleAfter(1ms, [&] { ran = true; });  // the far ones do not block nearer timers
  auto deadline = SteadyClock::now() + 2s;
  while (!ran && SteadyClock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(CancelTimer(id));
  EXPECT_TRUE(CancelTimer(id2));
}

}  // namespace
}  // namespace quorvane::base
