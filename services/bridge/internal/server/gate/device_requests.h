#pragma once
// The signed requests each device has open (event streams included), so that revoking a device
// ends them at once instead of at their next write.

#include <cstdint>
#include <map>
#include <string>

#include "base/context.h"
#include "base/mutex.h"

namespace quorvane::server {

class DeviceRequests {
 public:
  // Registers the cancel operation of one request of the device; gives its token.
  uint64_t add(const std::string& deviceId, base::CancelFunc cancel);
  void remove(uint64_t token);
  // Cancels every open request of the device.
  void endAll(const std::string& deviceId);

 private:
  struct Entry {
    std::string deviceId;
    base::CancelFunc cancel;
  };
  base::Mutex mu_;  // released before any cancel runs
  std::map<uint64_t, Entry> open_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorvane::server
