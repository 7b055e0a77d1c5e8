#include "security/workdir.h"
#include "testing/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::security {
namespace {

namespace fs = std::filesystem;

class WorkdirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = fs::canonical(tmp_.path()).string();
    fs::create_directories(root_ + "/Projects/app");
    fs::create_directories(root_ + "/Projects/..data");
    fs::create_directories(root_ + "/Other");
    fs::create_directories(root_ + "/second");
    fs::create_directory_symlink(root_ + "/Other", root_ + "/Projects/escape");
    fs::create_directory_symlink(root_ + "/Projects/app", root_ + "/applink");
  }
  std::string P(const std::string& rel) const { return root_ + rel; }
  testing::TempDir tmp_{"qv-workdir"};
  std::string root_;
};

TEST_F(WorkdirTest, InsideOutsideAndLinks) {
  const std::vector<std::string> allowed = {P("/Projects")};
  struct Case {
    std::string workdir;
    std::string want;  // canonical path, or the error text
  };
  const std::vector<Case> cases = {
      {P("/Projects/app"), P("/Projects/app")},
      {P("/Projects"), P("/Projects")},
      {"  " + P("/Projects/") + " ", P("/Projects")},
      {P("/Projects/..data"), P("/Projects/..data")},
      {P("/Projects//app/./"), P("/Projects/app")},
      {P("/Projects/new/deeper"), P("/Projects/new/deeper")},  // not there yet
      {P("/applink"), P("/Projects/app")},                      // a link judged by its target
      {P("/Projects/../Other"), "workdir is outside allowed whitelist"},
      {P("/Projects/escape"), "workdir is outside allowed whitelist"},
      {P("/Projects/escape/new"), "workdir is outside allowed whitelist"},
      {P("/Projectsx"), "workdir is outside allowed whitelist"},
      {P("/projects"), "workdir is outside allowed whitelist"},  // names are case-sensitive here
      {P(std::string("/Projects/a\0b", 13)), "invalid workdir path"},
  };
  for (const auto& c : cases) {
    auto got = ValidateWorkdir(c.workdir, allowed);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.workdir;
  }
}

TEST_F(WorkdirTest, RunDirMustExistAsADirectory) {
  const std::vector<std::string> allowed = {P("/Projects")};
  { std::ofstream(P("/Projects/notes.txt")) << "x"; }
  const std::string longName = P("/Projects/") + std::string(300, 'n');
  const std::string shownLong = P("/Projects/") + std::string(240 - P("/Projects/").size(), 'n');
  struct Case {
    std::string workdir;
    std::string want;  // canonical path, or the error text
  };
  const std::vector<Case> cases = {
      {P("/Projects/app"), P("/Projects/app")},
      {P("/applink"), P("/Projects/app")},
      {P("/Projects/new"), "workdir \"" + P("/Projects/new") + "\" does not exist"},
      {P("/Projects/notes.txt"), "workdir \"" + P("/Projects/notes.txt") + "\" is not a directory"},
      {P("/Projects/notes.txt/sub"),
       "workdir \"" + P("/Projects/notes.txt/sub") + "\" is not an existing directory: Not a directory"},
      {longName, "workdir \"" + shownLong + "...\" is not an existing directory: File name too long"},
      // The whitelist is judged first, whether the folder exists or not.
      {P("/Other"), "workdir is outside allowed whitelist"},
      {P("/Other/new"), "workdir is outside allowed whitelist"},
  };
  for (const auto& c : cases) {
    auto got = ValidateRunDir(c.workdir, allowed);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.workdir;
  }
  EXPECT_EQ(CheckRunDir("").error().Message(), "the session has no workdir");
  EXPECT_TRUE(CheckRunDir(P("/Other")));  // an agent's own folder need not be allowed
}

TEST_F(WorkdirTest, AllowedListRules) {
  EXPECT_EQ(ValidateWorkdir(P("/Projects"), {}).error().Message(),
            "no allowed workspace directory configured");
  // A blank workdir is the first allowed directory, as it stands in the list.
  EXPECT_EQ(*ValidateWorkdir("  ", {P("/second/"), P("/Projects")}), P("/second"));
  // An allowed directory that has no canonical form is skipped; the others are still tried.
  EXPECT_EQ(*ValidateWorkdir(P("/Projects/app"), {std::string("bad\0dir", 7), P("/Projects")}),
            P("/Projects/app"));
  // An allowed directory given through a link contains what lies below its target.
  EXPECT_EQ(*ValidateWorkdir(P("/Projects/app/src"), {P("/applink")}), P("/Projects/app/src"));
}

TEST(CanonicalPath, RelativePathsAndRoot) {
  EXPECT_EQ(*canonicalPath("/"), "/");
  EXPECT_EQ(*canonicalPath("/no-such-root-dir/x/../y"), "/no-such-root-dir/y");
  auto rel = canonicalPath("no-such-child");
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, (fs::canonical(fs::current_path()) / "no-such-child").string());
}

}  // namespace
}  // namespace quorvane::security
