#include "procutil/process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "procutil/environment.h"
#include "procutil/runtime_dir.h"

namespace quorvane::procutil {
namespace {

namespace fs = std::filesystem;

TEST(SearchPathTest, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/usr/bin/", "/usr/bin"}, {"/usr//bin", "/usr/bin"}, {"/usr/./bin/..", "/usr"},
      {"/..", "/"},              {"a/../..", ".."},         {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// Relative entries are never searched (they would resolve against a device-chosen folder);
// the first match in order wins; a name with a slash is taken as given.
TEST(SearchPathTest, LookPathIn) {
  fs::path dir = fs::temp_directory_path() / fs::path("qv-lookpath-" + std::to_string(getpid()));
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  for (const char* sub : {"a/tool", "b/tool"}) {
    std::ofstream(dir / sub) << "#!/bin/sh\n";
    chmod((dir / sub).c_str(), 0755);
  }
  std::ofstream(dir / "a/plain") << "not executable";
  std::string a = (dir / "a").string(), b = (dir / "b").string();
  EXPECT_EQ(*LookPathIn("tool", ".:" + a + ":" + b), a + "/tool");
  EXPECT_EQ(*LookPathIn("tool", b + "::" + a), b + "/tool");
  EXPECT_FALSE(LookPathIn("plain", a).has_value());
  fs::current_path(dir / "a");
  EXPECT_FALSE(LookPathIn("tool", ".:a").has_value());
  EXPECT_EQ(*LookPathIn("./tool", ""), "./tool");
  fs::current_path("/");
  fs::remove_all(dir);
}

// The managed folders come first, duplicates (also spelled differently) appear once with
// their first spelling, and the relay secret never reaches a child's environment.
TEST(SearchPathTest, RefreshPutsManagedFoldersFirst) {
  fs::path root = fs::temp_directory_path() / fs::path("qv-rt-" + std::to_string(getpid()));
  fs::create_directories(root / "node/bin");
  fs::create_directories(root / "npm-global/bin");
  auto set = SetRuntimeDir(root.string());
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  std::vector<std::string> entries = base::Split(SearchPath(), ':');
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0], (root / "npm-global/bin").string());
  EXPECT_EQ(entries[1], (root / "node/bin").string());
  std::set<std::string> keys;
  for (const auto& e : entries) EXPECT_TRUE(keys.insert(CleanPath(e)).second) << e;

  setenv(kRelaySecretEnv, "x", 1);
  bool sawSecret = false, sawPath = false;
  for (const auto& e : ChildEnvironment()) {
    sawSecret = sawSecret || base::StartsWith(e, std::string(kRelaySecretEnv) + "=");
    sawPath = sawPath || e == "PATH=" + SearchPath();
  }
  unsetenv(kRelaySecretEnv);
  EXPECT_FALSE(sawSecret);
  EXPECT_TRUE(sawPath);
  fs::remove_all(root);
  RefreshProcessPath();
  EXPECT_NE(base::Split(SearchPath(), ':')[0], (root / "npm-global/bin").string());
}

}  // namespace
}  // namespace quorvane::procutil
