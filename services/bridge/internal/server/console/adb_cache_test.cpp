// The cache of attached ADB devices.

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "base/timing.h"
#include "server/console/adb_cache.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;

TEST(ADBDeviceCacheTest, LooksUpAtMostOncePerLifetime) {
  base::TimingTable saved = base::Timing();
  base::TimingTable t = saved;
  t.adbCacheTtl = std::chrono::milliseconds(100);
  base::SetTiming(t);
  int lookups = 0;
  auto clock = std::make_shared<base::TestClock>();
  ADBDeviceCache cache(
      [&] {
        ++lookups;
        return std::vector<ADBDevice>{{"S1", "device", "", "Pixel", "", ""}};
      },
      clock);
  EXPECT_EQ(cache.cachedADBDevices().size(), 1u);
  EXPECT_EQ(cache.cachedADBDevices().size(), 1u);
  clock->Advance(99ms);
  cache.cachedADBDevices();
  EXPECT_EQ(lookups, 1);
  clock->Advance(1ms);  // the lifetime is over: the next call looks again
  cache.cachedADBDevices();
  EXPECT_EQ(lookups, 2);
  base::SetTiming(saved);
  EXPECT_EQ(base::EncodeJson(ADBDevice{"S1", "device", "", "Pixel", "", "3"}.ToJson()),
            R"({"serial":"S1","state":"device","model":"Pixel","transportId":"3"})");
}

}  // namespace
}  // namespace quorvane::server
