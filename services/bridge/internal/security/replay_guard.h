#pragma once
// The timestamp-and-nonce check in front of every signed device request: a request whose time
// stamp lies more than a minute from the bridge's clock, or that repeats a nonce seen in the last
// 90 seconds (from any device), is refused. Lives in memory for the life of the process.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/time.h"

namespace quorvane::security {

inline constexpr int64_t kMaxClockSkewMillis = 60'000;
inline constexpr size_t kMinNonceBytes = 8;
inline constexpr std::chrono::seconds kNonceMemory{90};

class ReplayGuard {
 public:
  using NowFn = std::function<base::TimePoint()>;
  // `now` is the clock the guard reads (tests pass their own).
  explicit ReplayGuard(NowFn now = base::Now);
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

  // Fails with "invalid timestamp", "request timestamp expired", "invalid nonce" or
  // "replayed nonce". Only a check that succeeds remembers the nonce.
  base::Status Check(std::string_view timestamp, std::string_view nonce);

  // Nonces remembered now (for tests).
  size_t Size() const;

 private:
  const NowFn now_;
  // Guards seen_ and expiries_.
  mutable std::mutex mu_;
  // Nonce -> the point in time after which it may be forgotten.
  std::unordered_map<std::string, base::TimePoint> seen_;
  // The same entries ordered by forget time, so that forgetting the old ones never walks the
  // whole table.
  std::multimap<base::TimePoint, std::string> expiries_;
};

// Parses a decimal 64-bit integer with an optional sign, as the time stamp header is written.
bool ParseInt64(std::string_view text, int64_t* out);

}  // namespace quorvane::security
