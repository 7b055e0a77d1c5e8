#include "procutil/runtime_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/dirs.h"
#include "procutil/environment.h"
#include "testing/temp_dir.h"

namespace quorvane::procutil {
namespace {

namespace fs = std::filesystem;

// Every test of this binary runs with a private HOME, so runtime_config.json lands there.
class PrivateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home_.emplace("qv-procutil-home");
    setenv("HOME", home_->path().c_str(), 1);
    unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override { home_.reset(); }

 private:
  std::optional<testing::TempDir> home_;
};
const auto* kHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

TEST(RuntimeDirTest, SetSavesActivatesAndReportsFailures) {
  std::string home = std::getenv("HOME");
  std::string want = home + "/rt/inner";
  auto got = SetRuntimeDir("  " + home + "/rt/./inner/  ");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, want);
  EXPECT_EQ(GetRuntimeDir(), want);
  EXPECT_EQ(ManagedNpmPrefix(), want + "/npm-global");
  EXPECT_FALSE(fs::exists(want + "/.quorvane-write-test"));
  auto cfg = base::ReadFile(home + "/.quorvane/runtime_config.json");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(*cfg, "{\n  \"runtimeDir\": \"" + want + "\"\n}");
  struct stat st {};
  stat((home + "/.quorvane/runtime_config.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  if (geteuid() != 0) {
    fs::create_directories(home + "/locked");
    chmod((home + "/locked").c_str(), 0555);
    auto denied = SetRuntimeDir(home + "/locked");
    ASSERT_FALSE(denied.has_value());
    EXPECT_THAT(denied.error().Message(),
                ::testing::StartsWith("目录没有写权限 (" + home + "/locked): "));
    EXPECT_EQ(GetRuntimeDir(), want);  // unchanged
    chmod((home + "/locked").c_str(), 0755);
  }

  // An empty text stores the default explicitly.
  auto def = SetRuntimeDir("");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(*def, DefaultRuntimeDir());
}

TEST(RuntimeDirTest, ManagedRuntimeDirsOnlyExisting) {
  std::string root = std::string(std::getenv("HOME")) + "/managed";
  EXPECT_TRUE(ManagedRuntimeDirs("").empty());
  fs::create_directories(root + "/git/bin");
  fs::create_directories(root + "/npm-global/bin");
  EXPECT_THAT(ManagedRuntimeDirs(root),
              ::testing::ElementsAre(root + "/npm-global/bin", root + "/git/bin"));
}

// A program outside the system and temporary folders keeps its runtimes beside it; one under the
// temporary folder (a build in /tmp) keeps them in the user's data folders instead.
TEST(RuntimeDirTest, DefaultNextToPortableExecutable) {
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string exeDir = exe.substr(0, exe.rfind('/'));
  std::string tmp = CleanPath(platform::TempDir());
  bool underTemp = exeDir == tmp || exeDir.rfind(tmp + "/", 0) == 0;
  if (underTemp) {
    EXPECT_NE(DefaultRuntimeDir(), exeDir + "/runtime");
    EXPECT_THAT(DefaultRuntimeDir(), ::testing::EndsWith("/runtime"));
  } else {
    EXPECT_EQ(DefaultRuntimeDir(), exeDir + "/runtime");
  }
}

// The managed folders lead every child's search path, so a folder that another user could write
// (or a parent below the home folder that they could) is refused, naming the folder at fault.
TEST(RuntimeDirTest, RefusesFoldersOthersCouldWrite) {
  std::string home = std::getenv("HOME");
  std::string good = home + "/safe/rt";
  ASSERT_TRUE(SetRuntimeDir(good).has_value());

  struct Case {
    const char* name;
    std::string dir;      // the runtime folder asked for
    std::string culprit;  // the folder made unsafe
    mode_t mode;          // its mode, or 0 to give it to another user
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"world-writable itself", home + "/ww", home + "/ww", 0777, "其他用户可写"},
      {"group-writable parent below home", home + "/shared/deep/rt", home + "/shared", 0775,
       "其他用户可写"},
      {"another user's folder", home + "/theirs", home + "/theirs", 0, "不属于当前用户"},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.dir);
    if (c.mode != 0) {
      ASSERT_EQ(chmod(c.culprit.c_str(), c.mode), 0);
    } else if (geteuid() == 0) {
      ASSERT_EQ(chown(c.culprit.c_str(), 65534, 65534), 0);
    } else {
      continue;  // only root can give a folder away
    }
    auto got = SetRuntimeDir(c.dir);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), "运行目录不安全（" + c.reason + "）: " + c.culprit) << c.name;
    EXPECT_EQ(GetRuntimeDir(), good) << c.name;  // unchanged
    EXPECT_FALSE(fs::exists(c.dir + "/.quorvane-write-test"));
  }
  // A link to a folder is judged by the folder it leads to.
  fs::create_directory_symlink(home + "/ww", home + "/via-link");
  EXPECT_FALSE(checkRuntimeDirSafe(home + "/via-link").has_value());
  EXPECT_TRUE(checkRuntimeDirSafe(good).has_value());
}

}  // namespace
}  // namespace quorvane::procutil
