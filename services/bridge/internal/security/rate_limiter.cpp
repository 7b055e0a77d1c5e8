#include "security/rate_limiter.h"

namespace quorvane::security {

RateLimiter::RateLimiter(NowFn now) : now_(std::move(now)) {}

bool RateLimiter::IsBlocked(const std::string& key) {
  base::MutexLock lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) return false;
  const base::TimePoint now = now_();
  const FailBucket& b = it->second;
  if (b.count >= kLockoutFailures) {
    if (now > b.blockedTo) {
      buckets_.erase(it);
      return false;
    }
    return true;
  }
  if (b.lastFail && now - *b.lastFail > kFailureMemory) buckets_.erase(it);
  return false;
}

void RateLimiter::RecordFailure(const std::string& key) {
  base::MutexLock lock(mu_);
  const base::TimePoint now = now_();
  FailBucket& b = buckets_[key];
  if (b.lastFail && now - *b.lastFail > kFailureMemory && b.count < kLockoutFailures) {
    b = FailBucket{};
  }
  ++b.count;
  b.lastFail = now;
  if (b.count >= kLockoutFailures) b.blockedTo = now + kLockoutLength;
}

void RateLimiter::Reset(const std::string& key) {
  base::MutexLock lock(mu_);
  buckets_.erase(key);
}

int RateLimiter::Failures(const std::string& key) const {
  base::MutexLock lock(mu_);
  auto it = buckets_.find(key);
  return it == buckets_.end() ? 0 : it->second.count;
}

}  // namespace quorvane::security
