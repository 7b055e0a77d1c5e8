#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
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
