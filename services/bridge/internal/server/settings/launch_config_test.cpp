#include "server/settings/launch_config.h"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace quorvane::server {
namespace {

TEST(LaunchConfigTest, DecodesOnlyWellTypedFiles) {
  struct Case {
    const char* text;  // nullptr: no file
    std::string dirs;
    int64_t port;
  };
  Case cases[] = {
      {nullptr, "", 0},
      {R"({"allowDir": "  /a,/b ", "listenPort": 9000})", "/a,/b", 9000},
      {R"({"listenPort": "9000", "allowDir": "/a"})", "", 0},
      {R"({"allowDir": null, "listenPort": null})", "", 0},
      {"not json", "", 0},
      {"[1,2]", "", 0},
      {R"({"listenPort": 9000.5})", "", 0},
  };
  const testing::TempDir tmp("qv-launch");
  int i = 0;
  for (const auto& c : cases) {
    std::string path = tmp / ("decode" + std::to_string(i++) + ".json");
    if (c.text) {
      ASSERT_TRUE(base::WriteFileInPlace(path, c.text));
    }
    auto cfg = loadLaunchConfig(path);
    EXPECT_EQ(cfg.allowDir, c.dirs) << (c.text ? c.text : "(none)");
    EXPECT_EQ(cfg.listenPort, c.port) << (c.text ? c.text : "(none)");
  }
}

TEST(LaunchConfigTest, MergeKeepsUnknownKeysAndForcesOwnerOnlyMode) {
  const testing::TempDir tmp("qv-launch");
  std::string path = tmp / "merge.json";
  ASSERT_TRUE(base::WriteFileInPlace(path, R"({"zeta": true, "listenPort": 9000})", 0644));
  ASSERT_TRUE(mergeLaunchConfig(path, [](base::Json& doc) { doc["allowDir"] = "/x"; }));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"allowDir\": \"/x\",\n  \"listenPort\": 9000,\n  \"zeta\": true\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LaunchConfigTest, MergeMovesAsideAFileThatIsNotAnObject) {
  const testing::TempDir tmp("qv-launch");
  std::string path = tmp / "broken.json";
  ASSERT_TRUE(base::WriteFileInPlace(path, "{ truncated"));
  ASSERT_TRUE(mergeLaunchConfig(path, [](base::Json& doc) { doc["node"] = "n"; }));
  EXPECT_EQ(*base::ReadFile(path), "{\n  \"node\": \"n\"\n}");
  bool foundAside = false;
  std::string dir = path.substr(0, path.rfind('/'));
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("broken.json.corrupt-", 0) == 0) {
      foundAside = true;
      EXPECT_EQ(*base::ReadFile(e.path().string()), "{ truncated");
    }
  }
  EXPECT_TRUE(foundAside);
}

}  // namespace
}  // namespace quorvane::server
