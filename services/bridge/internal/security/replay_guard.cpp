#include "security/replay_guard.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include <openssl/evp.h>

#include "base/ids.h"
#include "base/strings.h"
#include "base/timing.h"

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

ReplayGuard::ReplayGuard(NowFn now)
    : now_(std::move(now)),
      skewMillis_(base::Timing().clockSkew.count()),
      memory_(base::Timing().nonceMemory) {
  if (auto key = base::RandomBytes(sizeof digestKey_)) {
    std::memcpy(digestKey_, key->data(), sizeof digestKey_);
  } else {
    // Without random bytes the digest still tells nonces apart; only which bucket of the table
    // a nonce lands in becomes predictable.
    std::memset(digestKey_, 0, sizeof digestKey_);
  }
}

std::optional<ReplayGuard::Digest> ReplayGuard::digest(std::string_view nonce) const {
  unsigned char input[sizeof digestKey_ + kMaxNonceBytes];
  if (nonce.size() > kMaxNonceBytes) return std::nullopt;
  std::memcpy(input, digestKey_, sizeof digestKey_);
  std::memcpy(input + sizeof digestKey_, nonce.data(), nonce.size());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fetched once: naming the digest on each call would look it up in the library's tables for
  // every request.
  static const EVP_MD* const sha256 = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  // A context per thread, set up again for each digest, instead of one made and freed per call.
  struct ThreadDigest {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~ThreadDigest() { EVP_MD_CTX_free(ctx); }
  };
  thread_local ThreadDigest td;
  if (td.ctx == nullptr || EVP_DigestInit_ex2(td.ctx, sha256, nullptr) != 1 ||
      EVP_DigestUpdate(td.ctx, input, sizeof digestKey_ + nonce.size()) != 1 ||
      EVP_DigestFinal_ex(td.ctx, md, &len) != 1 || len < sizeof(Digest::words)) {
    return std::nullopt;
  }
  Digest d;
  std::memcpy(d.words.data(), md, sizeof d.words);
  return d;
}

base::Status ReplayGuard::Check(std::string_view timestamp, std::string_view nonce) {
  int64_t ts = 0;
  if (!ParseInt64(base::TrimSpace(timestamp), &ts)) return base::Fail("invalid timestamp");
  const bool nonceSizeOk = nonce.size() >= kMinNonceBytes && nonce.size() <= kMaxNonceBytes;
  const std::optional<Digest> key = nonceSizeOk ? digest(nonce) : std::nullopt;

  // One reading of the clock, under the lock, serves the window, the forgetting and the new
  // entry: a check that read an earlier time could otherwise accept a time stamp whose nonce a
  // later check has already forgotten.
  base::MutexLock lock(mu_);
  const base::TimePoint now = now_();
  // Compared without forming now - ts, which overflows for time stamps near the 64-bit limits.
  const int64_t nowMs = base::UnixMillis(now);
  if (ts < nowMs - skewMillis_ || ts > nowMs + skewMillis_) {
    return base::Fail("request timestamp expired");
  }
  if (!nonceSizeOk) return base::Fail("invalid nonce");
  if (!key) return base::Fail("nonce digest failed");

  // The heap's order: the earliest forget time on top.
  const auto later = [](const Expiry& a, const Expiry& b) { return a.first > b.first; };
  while (!expiries_.empty() && expiries_.front().first < now) {
    std::pop_heap(expiries_.begin(), expiries_.end(), later);
    const Expiry& first = expiries_.back();
    auto it = seen_.find(first.second);
    // A nonce is in both tables with the same forget time; the check keeps a stale pair from
    // removing a newer entry should the tables ever disagree.
    if (it != seen_.end() && it->second == first.first) seen_.erase(it);
    expiries_.pop_back();
  }
  // After a burst the array gives its room back as the map does its nodes (no more than a
  // quarter of it in use).
  if (expiries_.capacity() > 4096 && expiries_.size() < expiries_.capacity() / 4) {
    expiries_.shrink_to_fit();
  }
  // The time stamp stays acceptable while nowMs <= ts + skew, that is up to the first instant of
  // the millisecond after that; the entry is forgotten only once that instant has passed.
  const base::TimePoint windowEnd = base::FromUnixMillis(ts + skewMillis_ + 1);
  const base::TimePoint forget = std::max(now + memory_, windowEnd);
  // One look into the table both finds a remembered nonce and remembers a new one.
  if (!seen_.try_emplace(*key, forget).second) return base::Fail("replayed nonce");
  expiries_.emplace_back(forget, *key);
  std::push_heap(expiries_.begin(), expiries_.end(), later);
  return base::Ok();
}

size_t ReplayGuard::Size() const {
  base::MutexLock lock(mu_);
  return seen_.size();
}

}  // namespace quorvane::security
