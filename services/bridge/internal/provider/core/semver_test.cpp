#include "provider/core/semver.h"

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

TEST(IsNewerVersion, OrdersVersions) {
  struct Case {
    const char *a, *b;
    bool newer;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.9", true},  // numbers, not text
      {"1.9.9", "1.10.0", false},
      {"2.0.0", "1.99.99", true},
      {"1.2.4", "1.2.3", true},
      {"1.2.3", "1.2.3-beta", true},
      {"1.2.3-beta", "1.2.3", false},
      {"1.2.3-beta", "1.2.3-alpha", true},
      {"1.2.3-alpha", "1.2.3-beta", false},
      {"1.2.3-rc.2", "1.2.3-rc.10", true},  // pre-releases compare as plain text
      {"1.2.3-beta", "1.2.3-beta", false},
      {"1.2.3", "1.2.3", false},
      {"2.0.0", "", true},
      {"", "1.0.0", false},
      {"", "", false},
      {"1.2.3+build", "1.2.2", true},
      {"1.2.3+build", "1.2.3", false},
      {"1.2.3", "1.2.3+build", false},
      {"v2.1.347", "claude 2.0.1 (Claude Code)", true},  // read through NormalizeSemver
      {"99999999999999999999.0.0", "9999999999999999999.0.0", true},  // beyond 64 bits
      {"01.0.0", "1.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNewerVersion(c.a, c.b), c.newer) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

}  // namespace
}  // namespace quorvane::provider
