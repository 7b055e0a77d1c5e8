#pragma once
// The cache of attached ADB devices that the console state shows.

#include <functional>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/clock.h"
#include "discovery/device_lookup.h"

namespace quorvane::server {

// One attached Android device as adb lists it.
using ADBDevice = discovery::ADBDevice;

// The ADB devices, looked up at most once per adbCacheTtl while requests keep coming.
class ADBDeviceCache {
 public:
  using Lookup = std::function<std::vector<ADBDevice>()>;
  // Without a look-up the list is empty. The lifetime is measured on `clock`.
  explicit ADBDeviceCache(Lookup lookup, base::ClockPtr clock = base::RealClock())
      : lookup_(std::move(lookup)), clock_(std::move(clock)) {}
  std::vector<ADBDevice> cachedADBDevices();

 private:
  const Lookup lookup_;
  const base::ClockPtr clock_;
  mutable std::shared_mutex mu_;  // guards cache_ and cachedAt_; never held during a look-up
  std::vector<ADBDevice> cache_;
  std::optional<base::SteadyClock::time_point> cachedAt_;  // empty until the first look-up
};

}  // namespace quorvane::server
