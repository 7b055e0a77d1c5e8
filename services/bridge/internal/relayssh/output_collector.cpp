#include "relayssh/output_collector.h"

namespace quorvane::relayssh {

void OutputCollector::Append(std::string_view data) {
  base::MutexLock lock(mu_);
  if (data.size() > cap_) {
    buf_.assign(data.substr(data.size() - cap_));
    start_ = 0;
    cut_ = true;
    return;
  }
  buf_.append(data);
  if (buf_.size() - start_ > cap_) {
    start_ = buf_.size() - cap_;
    cut_ = true;
  }
  // Compact once the dropped head is as large as the cap: amortised linear.
  if (start_ >= cap_) {
    buf_.erase(0, start_);
    start_ = 0;
  }
}

std::string OutputCollector::Text() const {
  base::MutexLock lock(mu_);
  std::string_view kept = std::string_view(buf_).substr(start_);
  if (!cut_) return std::string(kept);
  // Skip continuation bytes of a character whose head was dropped.
  size_t skip = 0;
  while (skip < kept.size() && skip < 3 &&
         (static_cast<unsigned char>(kept[skip]) & 0xC0) == 0x80) {
    ++skip;
  }
  std::string out(kOutputCutMarker);
  out.append(kept.substr(skip));
  return out;
}

bool OutputCollector::Cut() const {
  base::MutexLock lock(mu_);
  return cut_;
}

}  // namespace quorvane::relayssh
