#include "provider/semver.h"

#include <gtest/gtest.h>

namespace quorvane::provider {
namespace {

TEST(NormalizeSemver, PicksTheFirstVersion) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"codex-cli 0.63.0", "0.63.0"},
      {"git version 2.47.1.windows.1", "2.47.1"},
      {"1.2.3-rc.1+build.5", "1.2.3-rc.1"},  // one suffix only
      {"1.2.3+build.5", "1.2.3+build.5"},
      {"  v10.20.30-beta.2 (abc)\n", "10.20.30-beta.2"},
      {"tool 1.2 then 3.4.5 and 6.7.8", "3.4.5"},
      {"2.0.1-", "2.0.1"},  // a bare "-" is no suffix
      {"1.2", ""},
      {"no version", ""},
      {"", ""},
      {"١.٢.٣", ""},  // digits outside ASCII do not count
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeSemver(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
}  // namespace quorvane::provider
