#include "server/adb_cache.h"

#include <mutex>

#include "base/timing.h"

namespace quorvane::server {

std::vector<ADBDevice> ADBDeviceCache::cachedADBDevices() {
  {
    std::shared_lock lock(mu_);
    if (cachedAt_ != base::SteadyClock::time_point{} &&
        base::SteadyClock::now() - cachedAt_ < base::Timing().adbCacheTtl) {
      return cache_;
    }
  }
  // Two requests that miss at once may both look; the later result stays.
  std::vector<ADBDevice> fresh = lookup_ ? lookup_() : std::vector<ADBDevice>{};
  std::unique_lock lock(mu_);
  cache_ = fresh;
  cachedAt_ = base::SteadyClock::now();
  return fresh;
}

}  // namespace quorvane::server
