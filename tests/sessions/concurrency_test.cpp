// The bus, runs, queues and the approval broker under concurrent use (run under ThreadSanitizer
// by `make test-tsan`): publishers, readers that come and go, a reader that never reads, and
// the turn machinery with many senders on one session.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "server/testing/session_testing.h"
#include "server/turns/turn_dispatch.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using provider::StreamEvent;
using quorvane::testing::Eventually;

TEST(BusConcurrency, PublishersNeverWaitForAStalledListener) {
  EventBus bus;
  auto [stalled, unsubStalled] = bus.subscribe();  // never read
  constexpr int kPublishers = 4, kEach = 2000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::vector<std::vector<int64_t>> seen(3);
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] {
      auto [ch, unsub] = bus.subscribe();
      SharedEvent ev;
      while (!stop) {
        if (ch->Receive(ev, 5ms) == base::RecvStatus::kOk) seen[i].push_back(ev->Seq);
      }
      unsub();
    });
  }
  std::thread churn([&] {  // listeners that come and go while events fly
    while (!stop) {
      auto [ch, unsub] = bus.subscribe();
      (void)ch->TryReceive();
      unsub();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        HubEvent e;
        e.Type = "queue_changed";
        bus.publish(e);
      }
    });
  }
  for (auto& t : publishers) t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  churn.join();
  for (auto& t : readers) t.join();

  EXPECT_LT(took, 20s);
  EXPECT_EQ(stalled->Size(), kListenerBuffer);
  for (const auto& s : seen) {
    std::set<int64_t> unique(s.begin(), s.end());
    EXPECT_EQ(unique.size(), s.size());  // no event twice
    for (int64_t q : s) EXPECT_TRUE(q >= 1 && q <= kPublishers * kEach);
  }
  unsubStalled();
  EXPECT_EQ(bus.listenerCount(), 0u);
}

TEST(RunConcurrency, ReadersComeAndGoWhileTheAgentPublishesAndTheTurnFinishes) {
  auto run = std::make_shared<DetachedRun>("s_1", "", "prompt", nullptr);
  auto stalled = run->subscribe();  // never read
  std::atomic<bool> publishing{true};
  std::thread agent([&] {
    for (int i = 0; i < 5000; ++i) {
      run->publish({i % 7 ? "delta" : "tool", "x", "", ""});
    }
    publishing = false;
  });
  std::atomic<int> closedSeen{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&, r] {
      for (;;) {
        auto sub = run->subscribe();
        EXPECT_LE(sub.backlog.size(), kRunBacklog + 1);
        if (sub.finished) return;
        StreamEvent ev;
        bool closed = false;
        for (int n = 0; n < 50 + r * 10; ++n) {
          auto st = sub.reader->Receive(ev, 20ms);
          if (st == base::RecvStatus::kClosed) {
            closed = true;
            break;
          }
        }
        if (closed) {
          ++closedSeen;
          return;
        }
        run->unsubscribe(sub.reader);
      }
    });
  }
  while (publishing) std::this_thread::sleep_for(1ms);
  run->finish({"done", "", "", ""});
  agent.join();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(stalled.reader->Closed());
  EXPECT_EQ(run->backlog().back().type, "done");
  EXPECT_LE(run->backlog().size(), kRunBacklog + 1);
}

class TurnConcurrency : public sessiontest::SessionsFixture {
 protected:
  std::vector<testsupport::ScriptedTurn> Script() override {
    testsupport::ScriptedTurn t;
    t.events = {sessiontest::ev("delta", "{prompt}", "", "", 1ms)};
    t.answer = "done {prompt}";
    return {t};
  }
};

TEST_F(TurnConcurrency, ManySendersOneSessionOneTurnAtATimeEveryPromptOnce) {
  base::TimingTable t = base::Timing();
  t.queueAdvanceDelay = 2ms;
  base::SetTiming(t);
  auto s = NewSession();
  auto detail = *srv_->sessionsForTest().loadAnySession(s.ID);
  constexpr int kSenders = 6, kEach = 6;
  std::vector<std::thread> senders;
  std::atomic<int> started{0}, queued{0};
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        TurnSpec spec;
        spec.sessionId = s.ID;
        spec.detail = detail;
        spec.provider = agent_;
        spec.workdir = work_ + "/app";
        spec.prompt = "p" + std::to_string(i) + "_" + std::to_string(k);
        spec.source = "mobile";
        auto out = srv_->turnsForTest().dispatchOrEnqueueTurn(std::move(spec));
        (out.queued ? queued : started)++;
        if (out.run) {
          auto sub = out.run->subscribe();  // a device following its own send
          StreamEvent e;
          while (sub.reader && sub.reader->Receive(e, 10s) == base::RecvStatus::kOk) {
          }
          out.run->unsubscribe(sub.reader);
        }
        if (k % 3 == 0) srv_->runsForTest().getRun(s.ID, "");
      }
    });
  }
  std::thread flusher([&] {  // flushes racing the turns' own advances
    for (int i = 0; i < 5; ++i) srv_->turnsForTest().tryAdvanceQueue(s.ID);
  });
  for (auto& th : senders) th.join();
  flusher.join();
  ASSERT_TRUE(Eventually("every sent prompt to reach the agent",
      [&] { return agent_->Requests().size() == kSenders * kEach; }, 60s))
      << agent_->Requests().size();
  ASSERT_TRUE(Eventually("the run to end",
      [&] { return srv_->runsForTest().getRun(s.ID, "") == nullptr; }, 10s));
  EXPECT_EQ(agent_->MaxRunning(), 1);
  std::set<std::string> prompts;
  for (const auto& r : agent_->Requests()) prompts.insert(r.prompt);
  EXPECT_EQ(prompts.size(), static_cast<size_t>(kSenders * kEach));
  EXPECT_EQ(started + queued, kSenders * kEach);
  EXPECT_TRUE(srv_->runsForTest().listQueue(s.ID).empty());
  EXPECT_EQ(store_->Get(s.ID)->Messages.size(), static_cast<size_t>(2 * kSenders * kEach));
}

class BrokerConcurrency : public sessiontest::SessionsFixture {};

TEST_F(BrokerConcurrency, EveryRequestResolvesOnceAndGetsTheDecisionMadeForIt) {
  base::TimingTable t = base::Timing();
  t.approvalTimeout = 30ms;
  base::SetTiming(t);
  constexpr int kRequesters = 6, kEach = 15;
  std::mutex mu;                        // guards decided
  std::map<std::string, bool> decided;  // title -> decision, for every decision that was accepted
  std::atomic<bool> stop{false};
  std::vector<std::thread> deciders;
  for (int d = 0; d < 3; ++d) {
    deciders.emplace_back([&, d] {
      std::mt19937 rng(d);
      while (!stop) {
        for (const auto& item : srv_->approvalsForTest().listPending()) {
          if (rng() % 3 == 0) continue;  // leave some to time out
          const bool approve = rng() % 2 == 0;
          if (auto got = srv_->approvalsForTest().decide(item.ID, approve)) {
            std::lock_guard lock(mu);
            EXPECT_TRUE(decided.emplace(got->Title, approve).second) << "decided twice";
          }
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::vector<std::thread> requesters;
  std::mutex resMu;  // guards results
  std::map<std::string, base::Result<bool>> results;
  for (int r = 0; r < kRequesters; ++r) {
    requesters.emplace_back([&, r] {
      for (int i = 0; i < kEach; ++i) {
        provider::ApprovalPrompt p;
        p.title = "req-" + std::to_string(r) + "-" + std::to_string(i);
        auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
        std::thread canceller;
        if (i % 5 == 4)
          canceller = std::thread([cancel = cancel] {
            std::this_thread::sleep_for(5ms);
            cancel();
          });
        auto res = srv_->approvalsForTest().requestApproval(ctx, p);
        if (canceller.joinable()) canceller.join();
        std::lock_guard lock(resMu);
        results.emplace(p.title, res);
      }
    });
  }
  for (auto& th : requesters) th.join();
  stop = true;
  for (auto& th : deciders) th.join();

  ASSERT_EQ(results.size(), static_cast<size_t>(kRequesters * kEach));
  EXPECT_TRUE(srv_->approvalsForTest().listPending().empty());
  for (const auto& [title, res] : results) {
    if (res) {
      // A decision reached the requester: it is the one a decider made for it.
      ASSERT_EQ(decided.count(title), 1u) << title;
      EXPECT_EQ(decided[title], *res) << title;
    }
  }
}

}  // namespace
}  // namespace quorvane::server
