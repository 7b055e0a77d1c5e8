#pragma once
// The signed requests each device has open (event streams included), so that revoking a device
// ends them at once instead of at their next write.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"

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
  std::mutex mu_;  // guards open_ and seq_; released before any cancel runs
  std::map<uint64_t, Entry> open_;
  uint64_t seq_ = 0;
};

}  // namespace quorvane::server
