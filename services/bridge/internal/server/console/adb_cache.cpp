#include "server/console/adb_cache.h"

#include "base/timing.h"

namespace quorvane::server {

std::vector<ADBDevice> ADBDeviceCache::cachedADBDevices() {
  {
    base::ReaderLock lock(mu_);
    if (cachedAt_ && clock_->Now() - *cachedAt_ < base::Timing().adbCacheTtl) {
      return cache_;
    }
  }
  // Two requests that miss at once may both look; the later result stays.
  std::vector<ADBDevice> fresh = lookup_ ? lookup_() : std::vector<ADBDevice>{};
  base::WriterLock lock(mu_);
  cache_ = fresh;
  cachedAt_ = clock_->Now();
  return fresh;
}

}  // namespace quorvane::server
