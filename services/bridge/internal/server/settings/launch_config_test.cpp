#include "server/settings/launch_config.h"

#include <filesystem>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace quorvane::server {
namespace {

// Names in `dir` that start with `prefix`.
std::vector<std::string> namesStarting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  return out;
}

TEST(LaunchConfigTest, DecodesOnlyWellTypedFilesAndMovesTheOthersAside) {
  struct Case {
    const char* text;  // nullptr: no file; "/": a folder in its place
    std::string dirs;
    int64_t port;
    bool damaged;  // moved aside
  };
  Case cases[] = {
      {nullptr, "", 0, false},
      {R"({"allowDir": "  /a,/b ", "listenPort": 9000})", "/a,/b", 9000, false},
      {R"({"allowDir": null, "listenPort": null, "zeta": 1})", "", 0, false},
      {R"({"listenPort": "9000", "allowDir": "/a"})", "", 0, true},
      {R"({"allowDir": "/a", "secret": 42})", "", 0, true},
      {"not json", "", 0, true},
      {R"({"allowDir": "/a", "listenP)", "", 0, true},
      {"[1,2]", "", 0, true},
      {R"({"listenPort": 9000.5})", "", 0, true},
      {"/", "", 0, true},
  };
  const testing::TempDir tmp("qv-launch");
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "decode" + std::to_string(i++) + ".json";
    const std::string path = tmp / name;
    const std::string label = c.text ? c.text : "(none)";
    const bool folder = c.text != nullptr && std::string_view(c.text) == "/";
    if (folder) {
      ASSERT_TRUE(base::MakeDirs(path));
    } else if (c.text) {
      ASSERT_TRUE(base::WriteFileInPlace(path, c.text));
    }
    auto cfg = loadLaunchConfig(path);
    EXPECT_EQ(cfg.allowDir, c.dirs) << label;
    EXPECT_EQ(cfg.listenPort, c.port) << label;
    // A file that does not decode is kept, as it was, under another name.
    const bool damaged = c.damaged;
    const auto aside = namesStarting(tmp.path(), name + ".corrupt-");
    EXPECT_EQ(aside.size(), damaged ? 1u : 0u) << label;
    EXPECT_EQ(cfg.damaged.empty(), !damaged) << label << ": " << cfg.damaged;
    if (damaged && !aside.empty()) {
      EXPECT_FALSE(std::filesystem::exists(path)) << label;
      EXPECT_NE(cfg.damaged.find(aside[0]), std::string::npos) << cfg.damaged;
      if (!folder) EXPECT_EQ(*base::ReadFile(tmp / aside[0]), c.text);
    }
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
