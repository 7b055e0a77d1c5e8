#include "base/channel.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/wait.h"

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, TryOfferRefusesWhenFull) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Capacity(), 2u);
  EXPECT_TRUE(ch.TryOffer(1));
  EXPECT_TRUE(ch.TryOffer(2));
  EXPECT_FALSE(ch.TryOffer(3));
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_TRUE(ch.TryOffer(4));
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.TryReceive(), 4);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  Channel<int> zero(0);
  EXPECT_EQ(zero.Capacity(), 1u);
}

TEST(ChannelTest, MoveOnlyValues) {
  Channel<std::unique_ptr<std::string>> ch(1);
  EXPECT_TRUE(ch.TryOffer(std::make_unique<std::string>("x")));
  std::unique_ptr<std::string> out;
  EXPECT_EQ(ch.Receive(out, 1ms), RecvStatus::kOk);
  EXPECT_EQ(*out, "x");
}

TEST(ChannelTest, CloseDrainsThenClosed) {
  Channel<int> ch(4);
  ch.TryOffer(1);
  ch.TryOffer(2);
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.TryOffer(3));
  int v = 0;
  EXPECT_EQ(ch.Receive(v, 1s), RecvStatus::kOk);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ch.Receive(v, 1s), RecvStatus::kOk);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(ch.Receive(v, 1s), RecvStatus::kClosed);
  EXPECT_EQ(ch.Receive(v, Context::Background()), RecvStatus::kClosed);
}

TEST(ChannelTest, ReceiveTimeout) {
  Channel<int> ch(1);
  int v = 0;
  auto start = SteadyClock::now();
  EXPECT_EQ(ch.Receive(v, 15ms), RecvStatus::kTimeout);
  EXPECT_GE(SteadyClock::now() - start, 15ms);
  EXPECT_EQ(ch.Receive(v, 0ms), RecvStatus::kTimeout);
  ch.TryOffer(7);
  EXPECT_EQ(ch.Receive(v, 0ms), RecvStatus::kOk);  // a queued item is taken even with no time
  EXPECT_EQ(v, 7);
}

TEST(ChannelTest, HugeTimeoutDoesNotOverflow) {
  Channel<int> ch(1);
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    ch.TryOffer(1);
  });
  int v = 0;
  EXPECT_EQ(ch.Receive(v, Duration::max()), RecvStatus::kOk);
  t.join();
}

TEST(ChannelTest, ReceiveWakesOnOffer) {
  Channel<int> ch(1);
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    ch.TryOffer(9);
  });
  int v = 0;
  EXPECT_EQ(ch.Receive(v, 5s), RecvStatus::kOk);
  EXPECT_EQ(v, 9);
  t.join();
}

TEST(ChannelTest, CancelWakesBlockedReceiverPromptly) {
  Channel<int> ch(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  int v = 0;
  auto start = SteadyClock::now();
  EXPECT_EQ(ch.Receive(v, ctx), RecvStatus::kCanceled);
  EXPECT_LT(SteadyClock::now() - start, 2s);
  t.join();
  // Already cancelled: returns at once, with or without a time limit.
  EXPECT_EQ(ch.Receive(v, 10s, ctx), RecvStatus::kCanceled);
  EXPECT_EQ(ch.Receive(v, ctx), RecvStatus::kCanceled);
  // But queued items still come first.
  ch.TryOffer(3);
  EXPECT_EQ(ch.Receive(v, ctx), RecvStatus::kOk);
}

TEST(ChannelTest, DeadlineContextEndsReceive) {
  Channel<int> ch(1);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  int v = 0;
  EXPECT_EQ(ch.Receive(v, 5s, ctx), RecvStatus::kCanceled);
}

TEST(ChannelTest, ReceiveLeavesNoHookInContext) {
  Channel<int> ch(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int v = 0;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ch.Receive(v, 0ms, ctx), RecvStatus::kTimeout);
  int ran = 0;
  ctx->OnDone([&] { ++ran; });
  cancel();
  EXPECT_EQ(ran, 1);
}

TEST(ChannelTest, ByteBoundRefusesPastItButAnEmptyChannelTakesAnyOne) {
  Channel<std::string> ch(8, 100);
  EXPECT_TRUE(ch.TryOffer("a", 60));
  EXPECT_FALSE(ch.TryOffer("b", 41));  // 101 bytes
  EXPECT_TRUE(ch.TryOffer("c", 40));   // exactly 100
  EXPECT_FALSE(ch.TryOffer("d", 0));   // at the bound, even a value counting nothing waits
  EXPECT_EQ(ch.Bytes(), 100u);
  EXPECT_EQ(ch.TryReceive(), "a");  // taking frees what the value counted
  EXPECT_TRUE(ch.TryOffer("e", 60));
  std::deque<std::string> all;
  EXPECT_EQ(ch.ReceiveAll(all, 0ms), RecvStatus::kOk);
  EXPECT_EQ(all, (std::deque<std::string>{"c", "e"}));
  EXPECT_EQ(ch.Bytes(), 0u);

  EXPECT_TRUE(ch.TryOffer("big", 500));  // alone it passes
  EXPECT_FALSE(ch.TryOffer("small", 1));
  EXPECT_EQ(ch.TryReceive(), "big");
  EXPECT_TRUE(ch.TryOffer("small", 1));

  Channel<int> counted(2);  // without a byte bound only the slots count
  EXPECT_TRUE(counted.TryOffer(1, 1u << 30));
  EXPECT_TRUE(counted.TryOffer(2, 1u << 30));
  EXPECT_FALSE(counted.TryOffer(3));
  EXPECT_EQ(counted.Bytes(), 0u);
}

TEST(ChannelTest, ReceiveAllTakesABurstInOrderAndEndsLikeReceive) {
  Channel<int> ch(64);
  std::deque<int> got{99};  // emptied first
  EXPECT_EQ(ch.ReceiveAll(got, 0ms), RecvStatus::kTimeout);
  EXPECT_TRUE(got.empty());
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(ch.TryOffer(i));
  EXPECT_FALSE(ch.TryOffer(64));  // the slot bound is the same
  ASSERT_EQ(ch.ReceiveAll(got, 0ms), RecvStatus::kOk);
  ASSERT_EQ(got.size(), 64u);  // all at once
  for (int i = 0; i < 64; ++i) EXPECT_EQ(got[i], i);

  // From another thread: in order, whatever batches they come in; also into a gathering
  // channel, whose batches go back to the sender to be freed (strings, for the allocator).
  constexpr int kBurst = 2000;
  std::thread t([&] {
    for (int i = 0; i < kBurst; ++i) {
      while (!ch.TryOffer(i)) std::this_thread::yield();
    }
  });
  std::vector<int> all;
  while (all.size() < static_cast<size_t>(kBurst)) {
    ASSERT_EQ(ch.ReceiveAll(got, 30s), RecvStatus::kOk)
        << "the burst's items, " << all.size() << " so far";
    all.insert(all.end(), got.begin(), got.end());
  }
  t.join();
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(all[i], i);
  {
    Channel<std::string> gathering(64, 0, Gathering{.window = 1ms});
    std::thread sender([&] {
      for (int i = 0; i < kBurst; ++i) {
        const std::string v = std::to_string(i) + std::string(20, '.');  // not inline
        while (!gathering.TryOffer(v)) std::this_thread::yield();
      }
    });
    std::deque<std::string> batch;
    int next = 0;
    while (next < kBurst) {
      ASSERT_EQ(gathering.ReceiveAll(batch, 30s), RecvStatus::kOk)
          << "the gathered burst's items, " << next << " so far";
      for (const std::string& v : batch) {
        ASSERT_EQ(v, std::to_string(next++) + std::string(20, '.'));
      }
    }
    sender.join();
  }
  ch.TryOffer(7);
  ch.Close();
  EXPECT_EQ(ch.ReceiveAll(got, Context::Background()), RecvStatus::kOk);  // queued first
  EXPECT_EQ(got, std::deque<int>{7});
  EXPECT_EQ(ch.ReceiveAll(got, 30s), RecvStatus::kClosed);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Channel<int> open(1);
  EXPECT_EQ(open.ReceiveAll(got, ctx), RecvStatus::kCanceled);
}

// Only the offer into an empty channel wakes a receiver; a second sleeping receiver must still
// get what the first one left.
TEST(ChannelTest, EveryWaitingReceiverGetsAnItemOfABurst) {
  for (int round = 0; round < 20; ++round) {
    Channel<int> ch(8);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<int> woken{0};  // by an item, not by the end of the context
    std::vector<std::thread> receivers;
    for (int i = 0; i < 3; ++i) {
      receivers.emplace_back([&, ctx = ctx] {
        int v = 0;
        if (ch.Receive(v, ctx) == RecvStatus::kOk && !ctx->Done()) ++woken;
      });
    }
    // Gives the receivers time to fall asleep; the outcome does not depend on it.
    std::this_thread::sleep_for(2ms);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.TryOffer(i));
    // Waits up to 30 s for all three to take their item; then ends the context, which wakes a
    // receiver that slept through a queued item.
    const auto until = SteadyClock::now() + 30s;
    while (woken.load() < 3 && SteadyClock::now() < until) std::this_thread::sleep_for(1ms);
    cancel();
    for (auto& t : receivers) t.join();
    ASSERT_EQ(woken.load(), 3) << "round " << round << ": a receiver slept through a queued item";
  }
}

// A receiver that has just taken something gathers: offers leave it asleep, and it takes what
// came in one batch when half the slots have filled, when the channel closes or its context
// ends, or when its own time limit comes. The window here is far longer than any wait, so that
// only those wake it. Before any take the first item wakes it at once.
TEST(ChannelTest, AGatheringReceiverIsWokenByHalfTheSlotsACloseItsContextOrItsLimit) {
  enum class Waker { kHalfFull, kClose, kContext, kLimit };
  for (Waker waker : {Waker::kHalfFull, Waker::kClose, Waker::kContext, Waker::kLimit}) {
    SCOPED_TRACE(static_cast<int>(waker));
    Channel<int> ch(8, 0, Gathering{.window = std::chrono::hours(1)});
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::deque<int> first, batch;
    std::atomic<bool> tookFirst{false}, returned{false};
    RecvStatus status = RecvStatus::kTimeout;
    std::thread receiver([&, ctx = ctx] {
      if (ch.ReceiveAll(first, 30s, ctx) != RecvStatus::kOk) return;
      tookFirst = true;
      status = waker == Waker::kLimit ? ch.ReceiveAll(batch, 20ms, ctx)
                                      : ch.ReceiveAll(batch, ctx);
      returned = true;
    });
    ASSERT_TRUE(ch.TryOffer(0));
    ASSERT_TRUE(testing::Eventually("the first item to wake the receiver", [&] {
      return tookFirst.load();
    }));
    // Gives the receiver time to fall asleep again; the outcome does not depend on it.
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(ch.TryOffer(1));
    ASSERT_TRUE(ch.TryOffer(2));
    ASSERT_TRUE(ch.TryOffer(3));
    switch (waker) {
      case Waker::kHalfFull: ASSERT_TRUE(ch.TryOffer(4)); break;
      case Waker::kClose: ch.Close(); break;
      case Waker::kContext: cancel(); break;
      case Waker::kLimit: break;
    }
    const bool woken = testing::Eventually("the gathering receiver to return", [&] {
      return returned.load();
    });
    if (!woken) {
      ch.Close();  // lets the thread end so that the failure is reported
    }
    receiver.join();
    ASSERT_TRUE(woken);
    EXPECT_EQ(first, std::deque<int>{0});
    // Whatever had come is taken first, in order (all of it unless the receiver was late to
    // fall asleep).
    if (status == RecvStatus::kOk) {
      const std::deque<int> all{1, 2, 3, 4};
      ASSERT_LE(batch.size(), all.size());
      EXPECT_TRUE(std::equal(batch.begin(), batch.end(), all.begin())) << batch.size();
    } else {
      EXPECT_EQ(status, waker == Waker::kClose     ? RecvStatus::kClosed
                        : waker == Waker::kContext ? RecvStatus::kCanceled
                                                   : RecvStatus::kTimeout);
    }
  }
}

TEST(ChannelTest, ManyProducersAndConsumers) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  Channel<int> ch(16);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> received{0};
  std::atomic<long long> sum{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, ctx = ctx] {
      int v;
      for (;;) {
        RecvStatus s = ch.Receive(v, ctx);
        if (s != RecvStatus::kOk) {
          EXPECT_EQ(s, RecvStatus::kClosed);
          return;
        }
        sum += v;
        ++received;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const int v = p * kPerProducer + i;
        while (!ch.TryOffer(v)) std::this_thread::yield();
      }
    });
  }
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  const long long n = kProducers * kPerProducer;
  EXPECT_EQ(received, n);
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

}  // namespace
}  // namespace quorvane::base
