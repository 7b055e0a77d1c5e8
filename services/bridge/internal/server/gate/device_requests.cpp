#include "server/gate/device_requests.h"

#include <vector>

namespace quorvane::server {

uint64_t DeviceRequests::add(const std::string& deviceId, base::CancelFunc cancel) {
  base::MutexLock lock(mu_);
  const uint64_t token = ++seq_;
  open_[token] = Entry{deviceId, std::move(cancel)};
  return token;
}

void DeviceRequests::remove(uint64_t token) {
  base::MutexLock lock(mu_);
  open_.erase(token);
}

void DeviceRequests::endAll(const std::string& deviceId) {
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock lock(mu_);
    for (const auto& [token, e] : open_) {
      if (e.deviceId == deviceId) cancels.push_back(e.cancel);
    }
  }
  for (auto& c : cancels) c();
}

}  // namespace quorvane::server
