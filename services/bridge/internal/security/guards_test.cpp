#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "base/timing.h"
#include "security/rate_limiter.h"
#include "security/replay_guard.h"

namespace quorvane::security {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  base::TimePoint now = base::FromUnixMillis(1'734'240'000'000);
  auto Fn() {
    return [this] { return now; };
  }
};

std::string Message(const base::Status& st) { return st ? "" : st.error().Message(); }

TEST(ReplayGuard, TimestampWindowAndFormat) {
  FakeClock clock;
  ReplayGuard guard(clock.Fn());
  const int64_t now = base::UnixMillis(clock.now);
  int n = 0;
  auto check = [&](const std::string& ts) { return Message(guard.Check(ts, "nonce-no-" + std::to_string(n++))); };
  struct Case {
    std::string ts;
    std::string_view want;
  };
  const Case cases[] = {
      {std::to_string(now), ""},
      {std::to_string(now + 60'000), ""},
      {std::to_string(now - 60'000), ""},
      {" +" + std::to_string(now) + "\t", ""},
      {std::to_string(now + 60'001), "request timestamp expired"},
      {std::to_string(now - 60'001), "request timestamp expired"},
      {"-9223372036854775808", "request timestamp expired"},
      {"9223372036854775807", "request timestamp expired"},
      {"12a", "invalid timestamp"},
      {"", "invalid timestamp"},
      {"+-5", "invalid timestamp"},
      {"9223372036854775808", "invalid timestamp"},
      {"1.5e12", "invalid timestamp"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.ts), c.want) << c.ts;
}

TEST(ReplayGuard, NoncesAreSpentForNinetySecondsAcrossDevices) {
  FakeClock clock;
  ReplayGuard guard(clock.Fn());
  auto ts = [&] { return std::to_string(base::UnixMillis(clock.now)); };
  EXPECT_EQ(Message(guard.Check(ts(), "1234567")), "invalid nonce");
  EXPECT_EQ(guard.Size(), 0u);  // a refused check leaves nothing behind
  EXPECT_EQ(Message(guard.Check(ts(), "12345678")), "");
  EXPECT_EQ(Message(guard.Check(ts(), "12345678")), "replayed nonce");
  // A bad time stamp is refused before the nonce is looked at or spent.
  EXPECT_EQ(Message(guard.Check("0", "fresh-nonce")), "request timestamp expired");
  EXPECT_EQ(Message(guard.Check(ts(), "fresh-nonce")), "");

  clock.now += 90s;
  EXPECT_EQ(Message(guard.Check(ts(), "12345678")), "replayed nonce");  // exactly 90 s: still kept
  clock.now += 1ms;
  EXPECT_EQ(Message(guard.Check(ts(), "12345678")), "");
  EXPECT_EQ(guard.Size(), 1u);  // the expired entries were swept
}

TEST(ReplayGuard, ParallelChecksSpendEachNonceOnce) {
  ReplayGuard guard;
  const std::string ts = std::to_string(base::UnixMillis(base::Now()));
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (guard.Check(ts, "shared-nonce-" + std::to_string(i))) ++accepted;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), 200);
}

TEST(ReplayGuard, NoInstantAcceptsAReplayWhileItsTimeStampIsInTheWindow) {
  // Requests stamped anywhere in the window, replayed at every second until long after the
  // window has passed them and at the edges of the window's last millisecond.
  for (const int64_t offsetMs : {-60'000, -55'000, 0, 29'999, 30'001, 55'000, 60'000}) {
    SCOPED_TRACE(offsetMs);
    FakeClock clock;
    ReplayGuard guard(clock.Fn());
    const base::TimePoint start = clock.now;
    const int64_t ts = base::UnixMillis(start) + offsetMs;
    const std::string stamp = std::to_string(ts);
    ASSERT_EQ(Message(guard.Check(stamp, "captured-nonce")), "");

    std::vector<base::TimePoint> instants;
    for (int s = 0; s <= 160; ++s) instants.push_back(start + std::chrono::seconds(s));
    const base::TimePoint windowEnd = base::FromUnixMillis(ts + 60'000);
    for (auto d : {0ns, 1ns, 999'999ns, 1'000'000ns, 1'000'001ns}) instants.push_back(windowEnd + d);
    std::sort(instants.begin(), instants.end());
    for (const base::TimePoint at : instants) {
      clock.now = at;
      const std::string got = Message(guard.Check(stamp, "captured-nonce"));
      const bool inWindow = base::UnixMillis(at) <= ts + 60'000;
      EXPECT_EQ(got, inWindow ? "replayed nonce" : "request timestamp expired")
          << "at +" << (at - start).count() << " ns";
    }
  }
}

TEST(ReplayGuard, ForgetsEachNonceAtItsOwnTimeWhateverOrderTheyCameIn) {
  // Time stamps from both ends of the window give forget times out of the order the nonces came
  // in; every nonce must stay until its own forget time has passed, and go then.
  FakeClock clock;
  ReplayGuard guard(clock.Fn());
  std::vector<base::TimePoint> forgets;
  auto spend = [&](int64_t offsetMs, const std::string& nonce) {
    const int64_t ts = base::UnixMillis(clock.now) + offsetMs;
    ASSERT_EQ(Message(guard.Check(std::to_string(ts), nonce)), "") << nonce;
    forgets.push_back(std::max(clock.now + 90s, base::FromUnixMillis(ts + 60'001)));
  };
  const int64_t offsets[] = {60'000, -60'000, 0, 45'000, -30'000, 59'999, 30'000, -1};
  for (int i = 0; i < 40; ++i) {
    spend(offsets[i % 8], "early-nonce-" + std::to_string(i));
    clock.now += 500ms;
  }
  const base::TimePoint last = clock.now;
  for (int s = 0; s <= 200; ++s) {
    clock.now = last + std::chrono::seconds(s);
    spend(0, "probe-nonce-" + std::to_string(s));  // each check forgets what is due
    const auto kept = std::count_if(forgets.begin(), forgets.end(),
                                    [&](base::TimePoint f) { return !(f < clock.now); });
    ASSERT_EQ(guard.Size(), static_cast<size_t>(kept)) << "at +" << s << " s";
  }
}

TEST(ReplayGuard, NonceLengthLimits) {
  FakeClock clock;
  ReplayGuard guard(clock.Fn());
  const std::string ts = std::to_string(base::UnixMillis(clock.now));
  struct Case {
    size_t size;
    std::string_view want;
  };
  const Case cases[] = {
      {kMinNonceBytes - 1, "invalid nonce"}, {kMinNonceBytes, ""},
      {kMaxNonceBytes, ""},                  {kMaxNonceBytes + 1, "invalid nonce"},
      {64'000, "invalid nonce"},
  };
  size_t kept = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(Message(guard.Check(ts, std::string(c.size, 'n'))), c.want) << c.size;
    if (c.want.empty()) ++kept;
    EXPECT_EQ(guard.Size(), kept) << c.size;
  }
  // Nonces that differ only in their last byte, or only in length, are told apart.
  const std::string base(kMaxNonceBytes - 1, 'x');
  EXPECT_EQ(Message(guard.Check(ts, base + "a")), "");
  EXPECT_EQ(Message(guard.Check(ts, base + "b")), "");
  EXPECT_EQ(Message(guard.Check(ts, base)), "");
  EXPECT_EQ(Message(guard.Check(ts, base + "a")), "replayed nonce");
  // A stale time stamp is reported before a bad nonce, as before.
  EXPECT_EQ(Message(guard.Check("0", std::string(kMaxNonceBytes + 1, 'n'))),
            "request timestamp expired");
}

TEST(ReplayGuard, WindowAndMemoryComeFromTheTimingTable) {
  const base::TimingTable saved = base::Timing();
  base::TimingTable t = saved;
  t.clockSkew = 1s;
  t.nonceMemory = 3s;
  base::SetTiming(t);
  FakeClock clock;
  ReplayGuard guard(clock.Fn());
  base::SetTiming(saved);  // read at construction

  const int64_t now = base::UnixMillis(clock.now);
  EXPECT_EQ(Message(guard.Check(std::to_string(now + 1'001), "ahead-nonce")),
            "request timestamp expired");
  EXPECT_EQ(Message(guard.Check(std::to_string(now - 1'001), "behind-nonce")),
            "request timestamp expired");
  const std::string ts = std::to_string(now + 1'000);
  ASSERT_EQ(Message(guard.Check(ts, "kept-nonce")), "");
  ASSERT_EQ(Message(guard.Check(std::to_string(now), "short-nonce")), "");
  clock.now += 3s;
  EXPECT_EQ(Message(guard.Check(std::to_string(now + 3'000), "short-nonce")), "replayed nonce");
  clock.now += 1ms;
  EXPECT_EQ(Message(guard.Check(std::to_string(now + 3'000), "short-nonce")), "");
}

TEST(RateLimiter, FiveFailuresLockOutForFiveMinutes) {
  FakeClock clock;
  RateLimiter limiter(clock.Fn());
  const std::string ip = "192.168.1.9";
  for (int i = 0; i < 4; ++i) limiter.RecordFailure(ip);
  EXPECT_FALSE(limiter.IsBlocked(ip));
  limiter.Reset(ip);  // a success forgets the failures
  EXPECT_EQ(limiter.Failures(ip), 0);
  for (int i = 0; i < 4; ++i) limiter.RecordFailure(ip);
  EXPECT_FALSE(limiter.IsBlocked(ip));
  limiter.RecordFailure(ip);
  EXPECT_TRUE(limiter.IsBlocked(ip));
  EXPECT_FALSE(limiter.IsBlocked("192.168.1.10"));  // per address

  clock.now += 5min;
  EXPECT_TRUE(limiter.IsBlocked(ip));  // exactly the end: still locked
  clock.now += 1ms;
  EXPECT_FALSE(limiter.IsBlocked(ip));
  EXPECT_EQ(limiter.Failures(ip), 0);  // the ended lockout starts from zero
}

TEST(RateLimiter, FailureDuringLockoutExtendsIt) {
  FakeClock clock;
  RateLimiter limiter(clock.Fn());
  for (int i = 0; i < 5; ++i) limiter.RecordFailure("a");
  clock.now += 4min;
  limiter.RecordFailure("a");
  clock.now += 4min;
  EXPECT_TRUE(limiter.IsBlocked("a"));
  clock.now += 61s;
  EXPECT_FALSE(limiter.IsBlocked("a"));
}

TEST(RateLimiter, FailuresOlderThanFifteenMinutesAreForgotten) {
  FakeClock clock;
  RateLimiter limiter(clock.Fn());
  for (int i = 0; i < 4; ++i) limiter.RecordFailure("a");
  clock.now += 15min + 1ms;
  limiter.RecordFailure("a");  // the first of a fresh bucket
  EXPECT_EQ(limiter.Failures("a"), 1);
  EXPECT_FALSE(limiter.IsBlocked("a"));

  for (int i = 0; i < 3; ++i) limiter.RecordFailure("b");
  clock.now += 15min + 1ms;
  EXPECT_FALSE(limiter.IsBlocked("b"));
  EXPECT_EQ(limiter.Failures("b"), 0);  // the look-up forgot the stale bucket
}

}  // namespace
}  // namespace quorvane::security
