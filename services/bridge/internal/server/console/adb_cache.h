#pragma once
// The cache of attached ADB devices that the console state shows.

#include <functional>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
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
  base::SharedMutex mu_;  // never held during a look-up
  std::vector<ADBDevice> cache_ GUARDED_BY(mu_);
  // empty until the first look-up
  std::optional<base::SteadyClock::time_point> cachedAt_ GUARDED_BY(mu_);
};

}  // namespace quorvane::server
