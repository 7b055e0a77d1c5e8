#pragma once
// The timestamp-and-nonce check in front of every signed device request: a request whose time
// stamp lies more than the clock skew (a minute) from the bridge's clock, or that repeats a nonce
// still remembered (from any device), is refused. A nonce is remembered for the nonce memory
// (90 seconds), and in any case until its request's time stamp has left the accepted window, so
// that a request can never be accepted twice. Lives in memory for the life of the process.
//
// The check runs before the request's signature is known to be good, so anybody who knows a
// device id can have nonces remembered: each is kept as a fixed-size keyed digest, never as its
// text, and nonces longer than kMaxNonceBytes are refused.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace quorvane::security {

inline constexpr size_t kMinNonceBytes = 8;
inline constexpr size_t kMaxNonceBytes = 256;

class ReplayGuard {
 public:
  using NowFn = std::function<base::TimePoint()>;
  // `now` is the clock the guard reads (tests pass their own). The clock skew and the nonce
  // memory are read from the timing table here, once.
  explicit ReplayGuard(NowFn now = base::Now);
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

  // Fails with "invalid timestamp", "request timestamp expired", "invalid nonce" or
  // "replayed nonce". Only a check that succeeds remembers the nonce.
  base::Status Check(std::string_view timestamp, std::string_view nonce);

  // Nonces remembered now (for tests).
  size_t Size() const;

 private:
  // 128 bits of a keyed SHA-256 of the nonce: the key is random per guard, so nobody can pick
  // nonces that collide or that crowd one bucket of the table.
  struct Digest {
    std::array<uint64_t, 2> words{};
    bool operator==(const Digest&) const = default;
  };
  struct DigestHash {
    size_t operator()(const Digest& d) const noexcept { return static_cast<size_t>(d.words[0]); }
  };

  std::optional<Digest> digest(std::string_view nonce) const;

  const NowFn now_;
  const int64_t skewMillis_;
  const std::chrono::nanoseconds memory_;
  unsigned char digestKey_[32];  // set in the constructor, never changed
  mutable base::Mutex mu_;
  // Nonce digest -> the point in time after which it may be forgotten.
  std::unordered_map<Digest, base::TimePoint, DigestHash> seen_ GUARDED_BY(mu_);
  // The same entries as a heap on forget time (the earliest on top), so that forgetting the old
  // ones never walks the whole table; one array, no allocation per entry.
  using Expiry = std::pair<base::TimePoint, Digest>;
  std::vector<Expiry> expiries_ GUARDED_BY(mu_);
};

// Parses a decimal 64-bit integer with an optional sign, as the time stamp header is written.
bool ParseInt64(std::string_view text, int64_t* out);

}  // namespace quorvane::security
