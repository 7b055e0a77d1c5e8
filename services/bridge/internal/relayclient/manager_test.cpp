// The reconnect loop against a relay stand-in on a loopback port, with the waits between
// attempts on a test clock: the tests move time instead of sleeping.

#include "relayclient/manager.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/timing.h"
#include "httpx/conn.h"
#include "testing/wait.h"

namespace quorvane::relayclient {
namespace {

using namespace std::chrono_literals;

using quorvane::testing::Eventually;

class StandInRelay {
 public:
  explicit StandInRelay(bool refuse) : refuse_(refuse) {
    auto l = httpx::ListenTCP("127.0.0.1", 0, httpx::IPFamily::kIPv4);
    if (!l) {
      ADD_FAILURE() << l.error().Message();
      return;
    }
    listener_ = std::move(*l);
    accepter_ = std::thread([this] { acceptLoop(); });
  }

  ~StandInRelay() {
    if (!listener_) return;
    listener_->Close();
    accepter_.join();
    std::vector<std::thread> handlers;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->Close();
      handlers.swap(handlers_);
    }
    for (auto& t : handlers) t.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(listener_->Port()); }

  size_t Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  // Waits until `n` upgrade requests have come in.
  bool WaitAttempts(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return attempts_ >= n; });
  }
  // Waits until the bridge has hung up `n` connections it was waiting on.
  bool WaitHangUps(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return hangUps_ >= n; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      std::shared_ptr<httpx::Conn> conn = std::move(*c);
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      handlers_.emplace_back([this, conn] { serve(*conn); });
    }
  }

  void serve(httpx::Conn& c) {
    c.SetReadDeadline(base::SteadyClock::now() + 30s);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = c.Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      got.append(buf, *n);
    }
    {
      std::lock_guard lock(mu_);
      ++attempts_;
    }
    cv_.notify_all();
    if (refuse_) {
      c.SetWriteDeadline(base::SteadyClock::now() + 10s);
      (void)c.Write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      c.Close();
      return;
    }
    // Silent until the bridge gives up.
    for (;;) {
      auto n = c.Read(buf, sizeof buf);
      if (!n) return;  // the relay's own close at the end of the test, or its deadline
      if (*n == 0) break;
    }
    {
      std::lock_guard lock(mu_);
      ++hangUps_;
    }
    cv_.notify_all();
  }

  const bool refuse_;
  std::unique_ptr<httpx::Listener> listener_;
  std::thread accepter_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<std::shared_ptr<httpx::Conn>> conns_;
  std::vector<std::thread> handlers_;
  size_t attempts_ = 0;
  size_t hangUps_ = 0;
};

// A clock that can hold back a sleeper whose context ended: the loop that slept stays on its
// way out until Release, so that a test can see what happens before the loop has ended.
class GateClock : public base::Clock {
 public:
  explicit GateClock(base::ClockPtr inner) : inner_(std::move(inner)) {}

  base::SteadyClock::time_point Now() const override { return inner_->Now(); }
  base::TimePoint WallNow() const override { return inner_->WallNow(); }
  bool Sleep(base::Duration d, const base::ContextPtr& ctx) override {
    const bool passed = inner_->Sleep(d, ctx);
    std::unique_lock lock(mu_);
    if (!passed && holding_) {
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holding_; });
    }
    return passed;
  }

  void HoldEndedSleeps() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  bool WaitHeld(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_ >= n; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
    }
    cv_.notify_all();
  }

 private:
  const base::ClockPtr inner_;
  std::mutex mu_;  // guards holding_ and held_
  std::condition_variable cv_;
  bool holding_ = false;
  size_t held_ = 0;
};

// Whether thread `tid` of this process waits on a futex (a lock, a condition, a join) now.
bool waitsOnFutex(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return static_cast<bool>(in >> nr) && nr == SYS_futex;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetTiming(base::TimingTable{});  // back-off 2, 4, 8, 16, 16, ... s
    clock_ = std::make_shared<base::TestClock>();
    mgr_ = std::make_unique<Manager>([](httpx::ResponseWriter&, httpx::Request&) {}, clock_);
  }

  std::shared_ptr<base::TestClock> clock_;
  std::unique_ptr<Manager> mgr_;
};

TEST_F(ManagerTest, WaitsTheBackoffOnItsClockBetweenAttempts) {
  StandInRelay relay(true);
  mgr_->Apply(relay.URL(), "s", "n1");
  ASSERT_TRUE(relay.WaitAttempts(1));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(mgr_->Status(), (Status{false, "relay rejected handshake: HTTP 403"}));
  size_t attempts = 1;
  for (auto wait : {2s, 4s, 8s, 16s, 16s}) {
    SCOPED_TRACE(FormatBackoff(wait));
    // Short of the wait the loop still sleeps (a sleeper leaves only once its time has come),
    // so no attempt can have been made.
    clock_->Advance(wait - 1ms);
    EXPECT_EQ(clock_->Sleepers(), 1u);
    EXPECT_EQ(relay.Attempts(), attempts);
    clock_->Advance(1ms);
    ASSERT_TRUE(relay.WaitAttempts(++attempts));
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    EXPECT_EQ(relay.Attempts(), attempts);
  }
}

TEST_F(ManagerTest, ApplyEndsTheReplacedLoopBeforeItReturns) {
  StandInRelay first(true), second(true);
  mgr_->Apply(first.URL(), "s", "n1");
  ASSERT_TRUE(first.WaitAttempts(1));
  ASSERT_TRUE(clock_->WaitForSleepers(1));

  // The first loop sleeps in its back-off; once replaced only the second loop waits.
  mgr_->Apply(second.URL(), "s", "n1");
  ASSERT_TRUE(second.WaitAttempts(1));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(clock_->Sleepers(), 1u);
  clock_->Advance(2s);
  ASSERT_TRUE(second.WaitAttempts(2));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(clock_->Sleepers(), 1u);
  EXPECT_EQ(first.Attempts(), 1u);

  // Stopping ends the loop before Apply returns: nothing sleeps any more, the status is clear.
  mgr_->Apply(" ", "", "");
  EXPECT_EQ(clock_->Sleepers(), 0u);
  EXPECT_EQ(mgr_->Status(), (Status{false, ""}));
  clock_->Advance(1h);
  EXPECT_EQ(second.Attempts(), 2u);
  EXPECT_EQ(mgr_->Status(), (Status{false, ""}));

  // So does destruction.
  mgr_->Apply(first.URL(), "s", "n1");
  ASSERT_TRUE(first.WaitAttempts(2));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  mgr_.reset();
  EXPECT_EQ(clock_->Sleepers(), 0u);
}

TEST_F(ManagerTest, ApplyReturnsOnlyOnceTheReplacedLoopHasEnded) {
  auto gate = std::make_shared<GateClock>(clock_);
  Manager mgr([](httpx::ResponseWriter&, httpx::Request&) {}, gate);
  StandInRelay relay(true);
  mgr.Apply(relay.URL(), "s", "n1");
  ASSERT_TRUE(relay.WaitAttempts(1));
  ASSERT_TRUE(clock_->WaitForSleepers(1));

  gate->HoldEndedSleeps();
  std::atomic<int> tid{0};
  std::atomic<bool> applied{false};
  std::thread stopper([&] {
    tid = static_cast<int>(::gettid());
    mgr.Apply("", "", "");
    applied = true;
  });
  // The loop's back-off was cut short and the loop is held on its way out.
  EXPECT_TRUE(gate->WaitHeld(1));
  // Let it go once Apply waits for it, or has (wrongly) returned.
  EXPECT_TRUE(Eventually("Apply to return or wait on the loop", 
      [&] { return applied.load() || (tid.load() != 0 && waitsOnFutex(tid.load())); }));
  const bool appliedWhileTheLoopRan = applied.load();
  gate->Release();
  stopper.join();
  EXPECT_FALSE(appliedWhileTheLoopRan);
  EXPECT_EQ(mgr.Status(), (Status{false, ""}));
}

TEST_F(ManagerTest, ApplyDoesNotWaitOutAnAttemptInProgress) {
  // The relay never answers; the upgrade's own limit (15 s) is far off.
  StandInRelay relay(false);
  mgr_->Apply(relay.URL(), "s", "n1");
  ASSERT_TRUE(relay.WaitAttempts(1));
  const auto start = base::SteadyClock::now();
  mgr_->Apply("", "", "");
  EXPECT_LT(base::SteadyClock::now() - start, 5s);
  // The connection was closed by the bridge, not by the relay.
  EXPECT_TRUE(relay.WaitHangUps(1));
  EXPECT_EQ(mgr_->Status(), (Status{false, ""}));
  EXPECT_EQ(clock_->Sleepers(), 0u);
}

}  // namespace
}  // namespace quorvane::relayclient
