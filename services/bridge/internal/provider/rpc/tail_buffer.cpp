#include "provider/rpc/tail_buffer.h"

#include "base/strings.h"

namespace quorvane::provider {

void TailBuffer::Write(std::string_view data) {
  base::MutexLock lock(mu_);
  if (data.size() >= max_) {
    buf_.assign(data.substr(data.size() - max_));
    return;
  }
  if (buf_.size() + data.size() > max_) buf_.erase(0, buf_.size() + data.size() - max_);
  buf_.append(data);
}

std::string TailBuffer::String() const {
  base::MutexLock lock(mu_);
  std::string_view text = base::TrimSpace(buf_);
  if (text.size() > 400) text = base::TrimSpace(text.substr(text.size() - 400));
  return std::string(text);
}

std::string TailBuffer::All() const {
  base::MutexLock lock(mu_);
  return std::string(base::TrimSpace(buf_));
}

}  // namespace quorvane::provider
