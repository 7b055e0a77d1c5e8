#include "server/pairing/lan.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timing.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

platform::NetInterface eth(const char* name, uint8_t last) {
  platform::NetInterface nif;
  nif.name = name;
  nif.up = true;
  nif.addrs = {platform::IPAddr::FromV4(192, 168, 1, last)};
  return nif;
}

// A computer whose interfaces the test changes, counting how often they are listed.
struct FakeInterfaces {
  std::mutex mu;  // guards now and fail
  std::vector<platform::NetInterface> now{eth("eth0", 5)};
  bool fail = false;
  std::atomic<int> listings{0};

  LanEndpointsCache::Lister lister() {
    return [this]() -> base::Result<std::vector<platform::NetInterface>> {
      ++listings;
      std::lock_guard lock(mu);
      if (fail) return base::Fail("netlink: permission denied");
      return now;
    };
  }
  void set(std::vector<platform::NetInterface> next) {
    std::lock_guard lock(mu);
    now = std::move(next);
  }
};

class LanCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = base::Timing();
    base::TimingTable t = saved_;
    t.lanAddressCache = 2'000ms;
    base::SetTiming(t);
  }
  void TearDown() override { base::SetTiming(saved_); }

  base::TimingTable saved_;
  std::shared_ptr<base::TestClock> clock_ = std::make_shared<base::TestClock>();
  FakeInterfaces fake_;
};

TEST_F(LanCacheTest, ListsOncePerCacheTimeAndSeesAChangeAfterIt) {
  LanEndpointsCache cache(clock_, fake_.lister());
  EXPECT_THAT(cache.endpoints(7890), ElementsAre("http://192.168.1.5:7890"));
  fake_.set({eth("wlan0", 9)});
  clock_->Advance(1'999ms);
  for (int i = 0; i < 50; ++i) {
    EXPECT_THAT(cache.endpoints(7890), ElementsAre("http://192.168.1.5:7890"));
  }
  EXPECT_EQ(fake_.listings, 1);
  // Another port is answered from the same listing, with that port.
  EXPECT_THAT(cache.endpoints(8000), ElementsAre("http://192.168.1.5:8000"));
  EXPECT_EQ(fake_.listings, 1);

  clock_->Advance(1ms);
  EXPECT_THAT(cache.endpoints(7890), ElementsAre("http://192.168.1.9:7890"));
  EXPECT_EQ(fake_.listings, 2);
}

TEST_F(LanCacheTest, AFailedListingIsNotKept) {
  fake_.fail = true;
  LanEndpointsCache cache(clock_, fake_.lister());
  EXPECT_THAT(cache.endpoints(7890), IsEmpty());
  {
    std::lock_guard lock(fake_.mu);
    fake_.fail = false;
  }
  // No time has passed: the next request lists again and gets the addresses.
  EXPECT_THAT(cache.endpoints(7890), ElementsAre("http://192.168.1.5:7890"));
  EXPECT_EQ(fake_.listings, 2);

  // A failure after a good listing gives nothing rather than addresses past their age.
  clock_->Advance(2'000ms);
  {
    std::lock_guard lock(fake_.mu);
    fake_.fail = true;
  }
  EXPECT_THAT(cache.endpoints(7890), IsEmpty());
}

// Requests on many threads share one cache while the clock moves and the address changes:
// each gets one of the two answers, never a torn one.
TEST_F(LanCacheTest, ConcurrentRequestsWhileTheAddressChanges) {
  LanEndpointsCache cache(clock_, fake_.lister());
  std::atomic<bool> bad{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto got = cache.endpoints(7890);
        if (got != std::vector<std::string>{"http://192.168.1.5:7890"} &&
            got != std::vector<std::string>{"http://192.168.1.9:7890"}) {
          bad = true;
        }
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    fake_.set({eth(i % 2 == 0 ? "wlan0" : "eth0", i % 2 == 0 ? 9 : 5)});
    clock_->Advance(2'000ms);
  }
  for (auto& r : readers) r.join();
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace quorvane::server
