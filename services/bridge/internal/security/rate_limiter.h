#pragma once
// The lockout in front of the device API: failed pairing and authentication attempts are counted
// per client address, and five of them, with no gap of more than 15 minutes between them, lock
// the address out for 5 minutes. Lives in memory for the life of the process.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/time.h"

namespace quorvane::security {

inline constexpr int kLockoutFailures = 5;
inline constexpr std::chrono::minutes kLockoutLength{5};
inline constexpr std::chrono::minutes kFailureMemory{15};

class RateLimiter {
 public:
  using NowFn = std::function<base::TimePoint()>;
  explicit RateLimiter(NowFn now = base::Now);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Whether the key is locked out now. Forgets a bucket whose lockout ended or whose failures
  // are older than 15 minutes.
  bool IsBlocked(const std::string& key);
  // Counts one failure; the fifth locks the key out until 5 minutes after the latest failure.
  void RecordFailure(const std::string& key);
  // Forgets the key's failures (after a successful authentication or pairing).
  void Reset(const std::string& key);

  // The failures counted for the key, 0 without a bucket (for tests).
  int Failures(const std::string& key) const;

 private:
  struct FailBucket {
    int count = 0;
    std::optional<base::TimePoint> lastFail;
    base::TimePoint blockedTo{};  // meaningful once count reaches kLockoutFailures
  };

  const NowFn now_;
  mutable base::Mutex mu_;
  std::unordered_map<std::string, FailBucket> buckets_ GUARDED_BY(mu_);
};

}  // namespace quorvane::security
