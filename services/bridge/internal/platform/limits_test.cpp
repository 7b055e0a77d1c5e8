#include "platform/limits.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

TEST(Limits, OpenFileLimitRisesToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  auto got = RaiseOpenFileLimit();
  ASSERT_TRUE(got) << got.error().Message();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  EXPECT_EQ(*got, static_cast<uint64_t>(before.rlim_max));
  // Already there: nothing to do, the same answer.
  EXPECT_EQ(*RaiseOpenFileLimit(), *got);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace quorvane::platform
