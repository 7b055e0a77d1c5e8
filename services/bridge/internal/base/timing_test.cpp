#include "base/timing.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

class TimingTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Timing(); }
  void TearDown() override { SetTiming(saved_); }
  TimingTable saved_;
};

TEST_F(TimingTest, Defaults) {
  SetTiming(TimingTable{});
  EXPECT_EQ(Timing().approvalTimeout, Millis(300'000));
  EXPECT_EQ(Timing().queueAdvanceDelay, Millis(180));
}

TEST_F(TimingTest, Overrides) {
  SetTiming(TimingTable{});
  ASSERT_TRUE(ApplyTimingOverrides("approvalTimeout=500, queueAdvanceDelay=0,lookupTimeout=7,"));
  EXPECT_EQ(Timing().approvalTimeout, Millis(500));
  EXPECT_EQ(Timing().queueAdvanceDelay, Millis(0));
  EXPECT_EQ(Timing().lookupTimeout, Millis(7));
  EXPECT_EQ(Timing().turnTimeout, Millis(30 * 60'000));  // untouched
  ASSERT_TRUE(ApplyTimingOverrides(""));
  ASSERT_TRUE(ApplyTimingOverrides("pairCodeLifetime=1,httpReadHeader=2,httpIdle=3,"
                                   "httpWriteStall=4,eventKeepAlive=5,hubHeartbeat=6,"
                                   "turnTimeout=7,terminalTimeout=8,processWaitDelay=9,"
                                   "relayDialTimeout=10,singleInstanceShow=11"));
  EXPECT_EQ(Timing().singleInstanceShow, Millis(11));
  EXPECT_EQ(Timing().pairCodeLifetime, Millis(1));
}

TEST_F(TimingTest, Errors) {
  SetTiming(TimingTable{});
  auto r = ApplyTimingOverrides("approvalTimeout=500,bogus=1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("bogus"), std::string::npos);
  EXPECT_EQ(Timing().approvalTimeout, Millis(300'000));  // nothing applied on error

  for (const char* spec : {"approvalTimeout=", "approvalTimeout=abc", "approvalTimeout=-1",
                           "approvalTimeout=1.5", "approvalTimeout=10x", "approvalTimeout"}) {
    auto e = ApplyTimingOverrides(spec);
    ASSERT_FALSE(e) << spec;
    EXPECT_NE(e.error().Message().find("approvalTimeout"), std::string::npos) << spec;
  }
}

}  // namespace
}  // namespace quorvane::base
