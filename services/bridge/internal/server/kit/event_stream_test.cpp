// The keep-alive schedules of the event streams: a stream held up for several periods (a busy
// machine, a client that reads slowly) sends one late keep-alive, not a burst of the missed ones.

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/mutex.h"
#include "httpx/request.h"
#include "server/kit/event_stream.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each tick that comes on top of the one late tick needs a period of its own: the ticks counted
// over `took` are at most one more than the periods that fit into it.
void ExpectNoBurst(size_t ticks, Clock::duration took, Clock::duration period) {
  EXPECT_LE(ticks, 1 + static_cast<size_t>(took / period))
      << ticks << " ticks in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
}

TEST(KeepAliveTicker, ALoopHeldUpForPeriodsGetsOneTick) {
  const auto period = 50ms;
  KeepAliveTicker ticker(period);
  std::this_thread::sleep_for(period * 6);  // the hold-up: six periods missed
  const auto start = Clock::now();
  size_t ticks = 0;
  while (ticker.due()) ++ticks;
  ExpectNoBurst(ticks, Clock::now() - start, period);
  EXPECT_GE(ticks, 1u);
  EXPECT_GT(ticker.untilDue(), base::Duration::zero());
}

// A writer whose keep-alives wait until the test lets them go, as behind a client that does not
// read; the end of each is noted.
class HeldWriter : public httpx::ResponseWriter {
 public:
  httpx::Headers& Header() override { return headers_; }
  void WriteHeader(int) override {}
  base::Status Write(std::string_view data) override {
    base::MutexLock lock(mu_);
    if (data.find("keepalive") != std::string_view::npos) {
      entered_ = true;
      cv_.NotifyAll();
      while (hold_) cv_.Wait(mu_);
      writes_.push_back(Clock::now());
    }
    cv_.NotifyAll();
    return {};
  }
  base::Status Flush() override { return {}; }
  int Status() const override { return 200; }

  // Waits (up to 30 s) until the first keep-alive is held.
  bool WaitHeld() {
    const auto deadline = base::DeadlineAfter(30s);
    base::MutexLock lock(mu_);
    while (!entered_) {
      if (!cv_.WaitUntil(mu_, deadline)) return entered_;
    }
    return true;
  }
  void Release() {
    base::MutexLock lock(mu_);
    hold_ = false;
    cv_.NotifyAll();
  }
  // Waits (up to 30 s) for `n` keep-alives written; gives their ends.
  std::vector<Clock::time_point> WaitWrites(size_t n) {
    const auto deadline = base::DeadlineAfter(30s);
    base::MutexLock lock(mu_);
    while (writes_.size() < n) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
    return writes_;
  }

 private:
  httpx::Headers headers_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool hold_ GUARDED_BY(mu_) = true;
  bool entered_ GUARDED_BY(mu_) = false;
  std::vector<Clock::time_point> writes_ GUARDED_BY(mu_);
};

TEST(EventStreamKeepAlive, AStreamHeldUpInAWriteSendsNoBurstAfterIt) {
  const auto period = 50ms;
  HeldWriter w;
  httpx::Request r;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  EventStream stream(w, r, Sealing::kPlain);
  stream.Open();
  stream.StartKeepAlive(period, ctx);
  ASSERT_TRUE(w.WaitHeld()) << "the first keep-alive within 30 s";
  std::this_thread::sleep_for(period * 6);  // the hold-up: six periods missed
  w.Release();
  const std::vector<Clock::time_point> writes = w.WaitWrites(4);
  ASSERT_GE(writes.size(), 4u) << "four keep-alives within 30 s";
  // The three after the held one come a period apart, not at once.
  ExpectNoBurst(3, writes[3] - writes[0], period);
  stream.Close();
  cancel();
}

}  // namespace
}  // namespace quorvane::server
