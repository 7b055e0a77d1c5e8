#include "security/replay_guard.h"

#include <charconv>

#include "base/strings.h"

namespace quorvane::security {

bool ParseInt64(std::string_view text, int64_t* out) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return false;  // one sign at most
  }
  if (digits.empty()) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  *out = v;
  return true;
}

ReplayGuard::ReplayGuard(NowFn now) : now_(std::move(now)) {}

base::Status ReplayGuard::Check(std::string_view timestamp, std::string_view nonce) {
  int64_t ts = 0;
  if (!ParseInt64(base::TrimSpace(timestamp), &ts)) return base::Fail("invalid timestamp");
  // Compared without forming now - ts, which overflows for time stamps near the 64-bit limits.
  const int64_t nowMs = base::UnixMillis(now_());
  if (ts < nowMs - kMaxClockSkewMillis || ts > nowMs + kMaxClockSkewMillis) {
    return base::Fail("request timestamp expired");
  }
  if (nonce.size() < kMinNonceBytes) return base::Fail("invalid nonce");

  std::lock_guard lock(mu_);
  const base::TimePoint now = now_();
  while (!expiries_.empty() && expiries_.begin()->first < now) {
    auto first = expiries_.begin();
    auto it = seen_.find(first->second);
    // A nonce is in both tables with the same forget time; the check keeps a stale pair from
    // removing a newer entry should the tables ever disagree.
    if (it != seen_.end() && it->second == first->first) seen_.erase(it);
    expiries_.erase(first);
  }
  std::string key(nonce);
  if (seen_.count(key) != 0) return base::Fail("replayed nonce");
  const base::TimePoint forget = now + kNonceMemory;
  seen_.emplace(key, forget);
  expiries_.emplace(forget, std::move(key));
  return base::Ok();
}

size_t ReplayGuard::Size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace quorvane::security
