#include "platform/host.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

TEST(HostName, MatchesKernelHostName) {
  std::ifstream f("/proc/sys/kernel/hostname");
  std::string want;
  if (!std::getline(f, want)) GTEST_SKIP() << "no /proc/sys/kernel/hostname";
  EXPECT_EQ(HostName(), want);
}

}  // namespace
}  // namespace quorvane::platform
