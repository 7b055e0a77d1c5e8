#include "platform/dirs.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

// Sets the folder variables for one test and puts the old values back afterwards.
class DirsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // nullptr unsets the variable.
  void Set(const std::string& name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string accountHome() {
  const struct passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST_F(DirsTest, HomeFromEnvironmentElseAccount) {
  Set("HOME", "/srv/somebody");
  ASSERT_TRUE(HomeDir().has_value());
  EXPECT_EQ(*HomeDir(), "/srv/somebody");
  EXPECT_EQ(DataDir(), "/srv/somebody/.quorvane");

  const std::string account = accountHome();
  ASSERT_FALSE(account.empty()) << "test needs an account entry with a home folder";
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    Set("HOME", home);
    auto got = HomeDir();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, account) << "HOME=" << (home ? "\"\"" : "unset");
    EXPECT_EQ(DataDir(), account + "/.quorvane");
  }
}

TEST_F(DirsTest, FoldersFollowTheirVariables) {
  Set("HOME", "/h");
  struct Case {
    const char* tmpdir;
    const char* runtime;
    const char* config;
    std::string wantTemp, wantRuntime, wantConfig;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "/tmp", "/tmp", "/h/.config"},
      {"", "", "", "/tmp", "/tmp", "/h/.config"},
      {"/var/t", nullptr, nullptr, "/var/t", "/var/t", "/h/.config"},
      {"/var/t", "/run/user/7", "/cfg", "/var/t", "/run/user/7", "/cfg"},
  };
  for (const auto& c : cases) {
    Set("TMPDIR", c.tmpdir);
    Set("XDG_RUNTIME_DIR", c.runtime);
    Set("XDG_CONFIG_HOME", c.config);
    SCOPED_TRACE(c.wantTemp + " " + c.wantRuntime + " " + c.wantConfig);
    EXPECT_EQ(TempDir(), c.wantTemp);
    EXPECT_EQ(RuntimeDir(), c.wantRuntime);
    EXPECT_EQ(ConfigDir(), c.wantConfig);
  }
}

TEST_F(DirsTest, WorkingDirIsAbsoluteAndFollowsChdir) {
  auto before = WorkingDir();
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(chdir("/"), 0);
  auto root = WorkingDir();
  ASSERT_EQ(chdir(before->c_str()), 0);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, "/");
  EXPECT_EQ(before->front(), '/');
}

}  // namespace
}  // namespace quorvane::platform
