// The install roads without a server: what a road reports through its callback, in order, and
// that its result comes once and last. npm is a script in the test's managed runtime, which
// comes first on the search path.

#include "provider/install/install_roads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/sources.h"
#include "procutil/process.h"
#include "procutil/runtime_dir.h"
#include "testing/temp_dir.h"

namespace quorvane::provider {
namespace {

using ::testing::ElementsAre;
using Kind = InstallProgress::Kind;

class InstallRoadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = quorvane::testing::MakeTempDir("qv-roads");
    ASSERT_FALSE(root_.empty());
    auto set = procutil::SetRuntimeDir(root_ + "/rt");
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    runtime_ = *set;
    saved_ = base::Sources();
  }
  void TearDown() override {
    base::SetSources(saved_);
    (void)procutil::SetRuntimeDir("");
    std::filesystem::remove_all(root_);
  }
  void writeNpm(const std::string& text) {
    const std::string path = runtime_ + "/node/bin/npm";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
    procutil::RefreshProcessPath();
  }
  std::vector<InstallProgress> run(const InstallChoice& choice) {
    auto spec = CheckInstallChoice(choice);
    EXPECT_TRUE(spec.has_value()) << choice.id;
    std::vector<InstallProgress> got;
    if (!spec) return got;
    RunInstallRoad(base::Context::Background(), {}, choice, *spec,
                   [&got](const InstallProgress& p) { got.push_back(p); });
    return got;
  }
  static std::vector<std::string> texts(const std::vector<InstallProgress>& got, Kind kind) {
    std::vector<std::string> out;
    for (const auto& p : got) {
      if (p.kind == kind) out.push_back(p.text.message);
    }
    return out;
  }
  // Exactly one result, and it is the last report.
  static const InstallProgress& result(const std::vector<InstallProgress>& got) {
    static const InstallProgress none;
    int results = 0;
    for (const auto& p : got) results += p.kind == Kind::kError || p.kind == Kind::kDone;
    EXPECT_EQ(results, 1);
    return got.empty() ? none : got.back();
  }

  std::string root_, runtime_;
  base::SourcesTable saved_;
};

TEST_F(InstallRoadsTest, NpmRoadReportsStepCommandOutputAndOneResult) {
  writeNpm("#!/bin/sh\necho \"args: $*\"\necho\necho last\n");
  const auto got = run({.id = "codex", .action = "reinstall", .useCnMirror = false});
  const std::string npm = runtime_ + "/node/bin/npm";
  const std::string args =
      "install -g @openai/codex@latest --no-audit --no-fund --loglevel=http --force";
  EXPECT_THAT(texts(got, Kind::kStatus), ElementsAre("正在覆盖重装 @openai/codex ..."));
  EXPECT_THAT(texts(got, Kind::kLog), ElementsAre("$ " + npm + " " + args, "args: " + args, "last"));
  const InstallProgress& end = result(got);
  EXPECT_EQ(end.kind, Kind::kDone);
  EXPECT_EQ(end.text.message, "@openai/codex 已覆盖重装完成！");
  EXPECT_TRUE(end.providers.empty());  // no registry to list

  writeNpm("#!/bin/sh\necho broken\nexit 3\n");
  const auto failed = run({.id = "codex"});
  EXPECT_EQ(result(failed).kind, Kind::kError);
  EXPECT_EQ(result(failed).text.message, "安装失败: exit status 3");
  EXPECT_FALSE(result(failed).fallbackUrl.has_value());
}

}  // namespace
}  // namespace quorvane::provider
