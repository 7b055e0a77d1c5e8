// The cache of attached ADB devices.

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timing.h"
#include "server/adb_cache.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;

TEST(ADBDeviceCacheTest, LooksUpAtMostOncePerLifetime) {
  base::TimingTable saved = base::Timing();
  base::TimingTable t = saved;
  t.adbCacheTtl = std::chrono::milliseconds(100);
  base::SetTiming(t);
  int lookups = 0;
  ADBDeviceCache cache([&] {
    ++lookups;
    return std::vector<ADBDevice>{{"S1", "device", "", "Pixel", "", ""}};
  });
  EXPECT_EQ(cache.cachedADBDevices().size(), 1u);
  EXPECT_EQ(cache.cachedADBDevices().size(), 1u);
  EXPECT_EQ(lookups, 1);
  std::this_thread::sleep_for(120ms);  // past the lifetime: the next call looks again
  cache.cachedADBDevices();
  EXPECT_EQ(lookups, 2);
  base::SetTiming(saved);
  EXPECT_EQ(base::EncodeJson(ADBDevice{"S1", "device", "", "Pixel", "", "3"}.ToJson()),
            R"({"serial":"S1","state":"device","model":"Pixel","transportId":"3"})");
}

}  // namespace
}  // namespace quorvane::server
