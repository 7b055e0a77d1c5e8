#include "discovery/walk.h"
#include "testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvane::discovery {
namespace {

namespace fs = std::filesystem;

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    root_ = dir_ + "/root";
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_ + "/locked", fs::perms::owner_all, ec);
  }
  void file(const std::string& rel, const std::string& data = "x") {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  // "relative@depth" of every file visited, in order.
  std::vector<std::string> walk(const WalkOptions& opt) {
    std::vector<std::string> got;
    Walk(root_, opt, [&](const WalkEntry& e) {
      EXPECT_EQ(e.path, root_ + "/" + e.relative);
      EXPECT_EQ(e.name, fs::path(e.relative).filename().string());
      got.push_back(e.relative + "@" + std::to_string(e.depth));
    });
    return got;
  }
  std::vector<std::string> jsonl(int maxDepth) {
    std::vector<std::string> got;
    walkJSONLFiles(root_, maxDepth, [&](const WalkEntry& e) { got.push_back(e.relative); });
    return got;
  }
  testing::TempDir tmp_{"qv-walk"};
  std::string dir_;
  std::string root_;
};

TEST_F(WalkTest, ListsJSONLFilesInNameOrderThroughLinksOnce) {
  file("b.jsonl", "12345");
  file("a.txt");
  file("A.JSONL");
  file("z/one.jsonl");
  file("m/two.jsonl");
  fs::create_directories(dir_ + "/elsewhere");
  std::ofstream(dir_ + "/elsewhere/linked.jsonl") << "x";
  fs::create_directory_symlink(dir_ + "/elsewhere", root_ + "/k_linked");
  fs::create_directory_symlink(dir_ + "/elsewhere", root_ + "/l_again");  // the same folder twice
  fs::create_directory_symlink(root_, root_ + "/m/loop");                 // back up to the root
  fs::create_symlink(root_ + "/b.jsonl", root_ + "/c_file_link.jsonl");
  fs::create_symlink(root_ + "/nowhere", root_ + "/d_dangling.jsonl");
  ASSERT_EQ(::mkfifo((root_ + "/e_pipe.jsonl").c_str(), 0600), 0);

  EXPECT_EQ(jsonl(6), (std::vector<std::string>{"b.jsonl", "c_file_link.jsonl", "k_linked/linked.jsonl",
                                                "m/two.jsonl", "z/one.jsonl"}));

  std::vector<int64_t> sizes;
  walkJSONLFiles(root_, 6, [&](const WalkEntry& e) {
    if (e.name == "b.jsonl" || e.name == "c_file_link.jsonl") sizes.push_back(e.stat.size);
  });
  EXPECT_EQ(sizes, (std::vector<int64_t>{5, 5}));  // a link to a file reports the file's size

  WalkOptions noLinks;
  noLinks.followLinks = false;
  EXPECT_EQ(walk(noLinks), (std::vector<std::string>{"A.JSONL@0", "a.txt@0", "b.jsonl@0",
                                                     "m/two.jsonl@1", "z/one.jsonl@1"}));
}

TEST_F(WalkTest, ReadsFoldersUpToTheMaximumDepth) {
  file("f0");
  file("d1/f1");
  file("d1/d2/f2");
  file("d1/d2/d3/f3");
  struct Case {
    int maxDepth;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {-1, {}},
      {0, {"f0@0"}},
      {2, {"d1/d2/f2@2", "d1/f1@1", "f0@0"}},
      {6, {"d1/d2/d3/f3@3", "d1/d2/f2@2", "d1/f1@1", "f0@0"}},
  };
  for (const Case& c : cases) {
    WalkOptions opt;
    opt.maxDepth = c.maxDepth;
    EXPECT_EQ(walk(opt), c.want) << "maxDepth " << c.maxDepth;
  }
}

TEST_F(WalkTest, FiltersFoldersAndNames) {
  file("keep/a.log");
  file("keep/b.txt");
  file("skip/c.log");
  file("d.log");
  std::vector<std::string> asked;
  WalkOptions opt;
  opt.enterDir = [&](const std::string& rel, const std::string& name, int depth) {
    asked.push_back(rel + "|" + name + "|" + std::to_string(depth));
    return name != "skip";
  };
  opt.wantFile = [](const std::string& name) { return name.ends_with(".log"); };
  EXPECT_EQ(walk(opt), (std::vector<std::string>{"d.log@0", "keep/a.log@1"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"keep|keep|1", "skip|skip|1"}));
}

TEST_F(WalkTest, PassesOverWhatCannotBeRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  file("a/x.jsonl");
  file("locked/hidden.jsonl");
  file("z/y.jsonl");
  fs::permissions(root_ + "/locked", fs::perms::none);
  EXPECT_EQ(jsonl(6), (std::vector<std::string>{"a/x.jsonl", "z/y.jsonl"}));
}

TEST_F(WalkTest, AMissingOrFileRootYieldsNothing) {
  file("plain.jsonl");
  std::vector<std::string> got;
  walkJSONLFiles(root_ + "/plain.jsonl", 6, [&](const WalkEntry& e) { got.push_back(e.path); });
  walkJSONLFiles(root_ + "/missing", 6, [&](const WalkEntry& e) { got.push_back(e.path); });
  walkJSONLFiles("", 6, [&](const WalkEntry& e) { got.push_back(e.path); });
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace quorvane::discovery
