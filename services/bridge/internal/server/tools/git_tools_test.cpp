#include "server/tools/git_tools.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "base/timing.h"
#include "procutil/process.h"
#include "testing/temp_dir.h"

namespace quorvane::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class GitToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    repo_ = root_ + "/repo";
    fs::create_directories(repo_);
    sh("git init -q -b main && git config user.email t@example.com && git config user.name T");
  }

  // Runs a script in the repository; the test fails when it fails.
  std::string sh(const std::string& script, const std::string& in = "") {
    procutil::Command c;
    c.program = "bash";
    c.args = {"-c", "set -e; " + script};
    c.dir = in.empty() ? repo_ : in;
    procutil::RunResult r = procutil::Run(c);
    EXPECT_TRUE(r.status.has_value()) << script << ": " << r.stderrText;
    return r.stdoutText;
  }
  void write(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(repo_ + "/" + rel).parent_path());
    std::ofstream(repo_ + "/" + rel, std::ios::binary) << data;
  }
  const GitFileChange* find(const GitStatusResult& st, const std::string& path) {
    for (const auto& f : st.files) {
      if (f.path == path) return &f;
    }
    return nullptr;
  }

  base::ContextPtr ctx_ = base::Context::Background();
  testing::TempDir tmp_{"qv-git"};
  std::string root_, repo_;
};

TEST_F(GitToolsTest, NotARepositoryAndNoCommits) {
  fs::create_directories(root_ + "/plain");
  GitStatusResult none = collectGitStatus(ctx_, root_ + "/plain");
  EXPECT_EQ(base::EncodeJson(none.ToJson()),
            R"({"isGitRepo":false,"branch":"","workdir":")" + root_ + R"(/plain","files":[]})");

  write("new.txt", "x\n");
  GitStatusResult fresh = collectGitStatus(ctx_, repo_);
  EXPECT_TRUE(fresh.isGitRepo);
  EXPECT_EQ(fresh.branch, "");
  ASSERT_EQ(fresh.files.size(), 1u);
  EXPECT_EQ(base::EncodeJson(fresh.files[0].ToJson()),
            R"({"path":"new.txt","status":"?","added":0,"deleted":0,"untracked":true})");
}

// Staged and unstaged counts add up; renames, deletions, additions and non-ASCII names are
// reported under their real (unquoted) paths.
TEST_F(GitToolsTest, StatusCountsAndNames) {
  write("f.txt", "1\n");
  write("old.txt", "keep\n");
  write("gone.txt", "bye\n");
  write("中文 名.txt", "a\n");
  sh("git add -A && git commit -qm init");
  write("f.txt", "1\n2\n3\n4\n");
  sh("git add f.txt");
  write("f.txt", "1\n2\n3\n4\n5\n6\n");
  sh("git mv old.txt new.txt && git rm -q gone.txt");
  write("中文 名.txt", "a\nb\n");
  write("added.txt", "n\n");
  sh("git add added.txt");
  write("dir/untracked.bin", std::string("\0\1\2", 3));

  GitStatusResult st = collectGitStatus(ctx_, repo_);
  EXPECT_EQ(st.branch, "main");
  ASSERT_NE(find(st, "f.txt"), nullptr);
  EXPECT_EQ(find(st, "f.txt")->added, 5);
  EXPECT_EQ(find(st, "f.txt")->status, "M");
  ASSERT_NE(find(st, "new.txt"), nullptr);
  EXPECT_EQ(find(st, "new.txt")->status, "R");
  EXPECT_EQ(find(st, "old.txt"), nullptr);
  EXPECT_EQ(find(st, "gone.txt")->status, "D");
  EXPECT_EQ(find(st, "added.txt")->status, "A");
  ASSERT_NE(find(st, "中文 名.txt"), nullptr);
  EXPECT_EQ(find(st, "中文 名.txt")->added, 1);
  EXPECT_TRUE(find(st, "dir/untracked.bin")->untracked);

  auto diff = collectGitFileDiff(ctx_, repo_, "中文 名.txt", false);
  ASSERT_TRUE(diff.has_value()) << diff.error().Message();
  EXPECT_THAT(diff->diff, HasSubstr("+b"));
}

// A workdir in a subfolder sees its own files under paths relative to itself, and every route
// works with them.
TEST_F(GitToolsTest, SubfolderWorkdir) {
  write("top.txt", "t\n");
  write("sub/in.txt", "i\n");
  sh("git add -A && git commit -qm init");
  write("top.txt", "t2\n");
  write("sub/in.txt", "i2\n");
  write("sub/deep/new.txt", "n\n");
  const std::string sub = repo_ + "/sub";
  GitStatusResult st = collectGitStatus(ctx_, sub);
  std::vector<std::string> paths;
  for (const auto& f : st.files) paths.push_back(f.path);
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre("in.txt", "deep/new.txt"));
  EXPECT_EQ(find(st, "in.txt")->added, 1);

  auto diff = collectGitFileDiff(ctx_, sub, "in.txt", false);
  ASSERT_TRUE(diff.has_value());
  EXPECT_THAT(diff->diff, HasSubstr("+i2"));
  ASSERT_TRUE(discardGitFile(ctx_, sub, "in.txt", false).has_value());
  EXPECT_EQ(*base::ReadFile(sub + "/in.txt"), "i\n");

  auto hash = commitGitChanges(ctx_, sub, "sub only", {}, true);
  ASSERT_TRUE(hash.has_value()) << hash.error().Message();
  EXPECT_FALSE(hash->empty());
  // Everything under the workdir was committed; the file above it was left alone.
  EXPECT_EQ(sh("git status --porcelain"), " M top.txt\n");
}

TEST_F(GitToolsTest, PathChecks) {
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"", "invalid relative path"},         {"  ", "invalid relative path"},
      {"/etc/passwd", "invalid relative path"}, {"-p", "invalid relative path"},
      {":(glob)*", "invalid relative path"}, {"../x", "path traversal rejected"},
      {"a..b", "path traversal rejected"},   {"a\\..\\b", "path traversal rejected"},
  };
  for (const auto& c : cases) {
    auto r = validateRelGitPath(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Message(), c.error) << c.path;
  }
  EXPECT_EQ(validateRelGitPath(std::string("a\0b", 3)).error().Message(), "path traversal rejected");
  EXPECT_EQ(*validateRelGitPath(" a\\b.txt "), "a/b.txt");
  auto child = resolveSafeAbsChild("/w/./repo/", "d/./f");
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->first, "d/./f");
  EXPECT_EQ(child->second, "/w/repo/d/f");
  EXPECT_EQ(resolveSafeAbsChild("/w/repo", ".").error().Message(), "path escapes workdir");
}

// Device paths are literal: "*" names a file called "*", never every file.
TEST_F(GitToolsTest, DiscardIsLiteral) {
  write("a.txt", "a\n");
  write("b.txt", "b\n");
  sh("git add -A && git commit -qm init");
  write("a.txt", "changed\n");
  write("b.txt", "changed\n");
  auto st = discardGitFile(ctx_, repo_, "*", false);
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(*base::ReadFile(repo_ + "/a.txt"), "changed\n");
  EXPECT_EQ(*base::ReadFile(repo_ + "/b.txt"), "changed\n");
  EXPECT_FALSE(discardGitFile(ctx_, repo_, "*", true).has_value());
  EXPECT_TRUE(fs::exists(repo_ + "/a.txt"));

  // Added but never committed: the reset unstages it, the checkout fails with git's text,
  // and the file stays as an untracked file.
  write("fresh.txt", "f\n");
  sh("git add fresh.txt");
  auto added = discardGitFile(ctx_, repo_, "fresh.txt", false);
  ASSERT_FALSE(added.has_value());
  EXPECT_THAT(added.error().Message(), HasSubstr("did not match any file(s) known to git"));
  EXPECT_TRUE(fs::exists(repo_ + "/fresh.txt"));
  EXPECT_EQ(sh("git status --porcelain fresh.txt"), "?? fresh.txt\n");

  ASSERT_TRUE(discardGitFile(ctx_, repo_, "fresh.txt", true).has_value());
  EXPECT_FALSE(fs::exists(repo_ + "/fresh.txt"));
}

TEST_F(GitToolsTest, UntrackedAndTrackedDiffLimits) {
  write("two.txt", "a\r\nb\n");
  auto two = collectGitFileDiff(ctx_, repo_, "two.txt", true);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->diff, "--- /dev/null\n+++ b/two.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+\n");
  EXPECT_FALSE(two->truncated);

  write("big.txt", std::string(300000, 'x'));
  auto big = collectGitFileDiff(ctx_, repo_, "big.txt", true);
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(big->truncated);
  EXPECT_THAT(big->diff, HasSubstr("+" + std::string(kGitDiffLimit, 'x') + "\n"));

  std::string bin(300000, 'y');
  bin[10] = '\0';
  write("bin.dat", bin);
  auto b = collectGitFileDiff(ctx_, repo_, "bin.dat", true);
  EXPECT_EQ(b->diff, "Binary file bin.dat (204800 bytes)");
  EXPECT_TRUE(b->truncated);

  // A very large untracked file is not read whole.
  { std::ofstream huge(repo_ + "/huge.log"); huge.seekp((1LL << 32) - 1); huge << 'z'; }
  auto h = collectGitFileDiff(ctx_, repo_, "huge.log", true);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->truncated);

  std::string lines;
  for (int i = 0; i < 30000; ++i) lines += "line number " + std::to_string(i) + "\n";
  write("t.txt", "start\n");
  sh("git add t.txt && git commit -qm t");
  write("t.txt", lines);
  auto t = collectGitFileDiff(ctx_, repo_, "t.txt", false);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->truncated);
  EXPECT_EQ(t->diff.size(), kGitDiffLimit + std::string("\n... (diff truncated)").size());
  EXPECT_TRUE(t->diff.ends_with("\n... (diff truncated)"));

  EXPECT_FALSE(collectGitFileDiff(ctx_, repo_, "missing.txt", true).has_value());
}

TEST_F(GitToolsTest, CommitRules) {
  struct Case {
    std::string message;
    std::vector<std::string> paths;
    bool stageAll;
    std::string error;
  } refusals[] = {
      {"  ", {}, true, "提交说明不能为空"},
      {std::string(501, 'm'), {}, true, "提交说明不能超过 500 字"},
      {"ok", {}, false, "请至少选择一个待提交文件"},
      {"ok", {"a.txt", "../x"}, false, "path traversal rejected"},
  };
  for (const auto& c : refusals) {
    auto r = commitGitChanges(ctx_, repo_, c.message, c.paths, c.stageAll);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  fs::create_directories(root_ + "/plain");
  EXPECT_EQ(commitGitChanges(ctx_, root_ + "/plain", "m", {}, true).error().Message(),
            "当前目录不是 Git 仓库");
  // 500 code points of a 3-byte character are within the limit.
  write("a.txt", "a\n");
  write("b.txt", "b\n");
  std::string longMsg;
  for (int i = 0; i < 500; ++i) longMsg += "字";
  auto hash = commitGitChanges(ctx_, repo_, longMsg, {"a.txt"}, true);
  ASSERT_TRUE(hash.has_value()) << hash.error().Message();
  EXPECT_EQ(*hash, std::string(base::TrimSpace(sh("git rev-parse --short HEAD"))));
  EXPECT_EQ(sh("git status --porcelain"), "?? b.txt\n");
  // Nothing staged: git explains on standard output only, so the exit status is the text.
  auto empty = commitGitChanges(ctx_, repo_, "again", {"a.txt"}, false);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "exit status 1");
}

// A hook that hangs is ended with its whole tree when the git time limit passes.
TEST_F(GitToolsTest, HangingHookIsKilled) {
  base::TimingTable saved = base::Timing();
  base::TimingTable fast = saved;
  // Long enough for git to reach the hook on a loaded machine.
  fast.gitCommandTimeout = std::chrono::milliseconds(2000);
  fast.processWaitDelay = std::chrono::milliseconds(200);
  base::SetTiming(fast);
  write(".git/hooks/pre-commit", "#!/bin/sh\necho $$ > hook.pid\nsleep 30\n");
  fs::permissions(repo_ + "/.git/hooks/pre-commit", fs::perms::owner_all);
  write("a.txt", "a\n");
  auto started = std::chrono::steady_clock::now();
  auto r = commitGitChanges(ctx_, repo_, "m", {"a.txt"}, false);
  base::SetTiming(saved);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  int pid = std::atoi(base::ReadFile(repo_ + "/hook.pid").value_or("0").c_str());
  ASSERT_GT(pid, 0);
  auto alive = [pid] {
    if (kill(pid, 0) != 0) return false;
    // A zombie waiting for init counts as ended.
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    return stat.find(") Z ") == std::string::npos;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (alive() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(alive());
}

TEST(GitParseTest, StatusAndNumstatZ) {
  using namespace std::string_literals;
  std::string status = "R  new name.txt\0old name.txt\0?? sub/u.txt\0 M sub/m.txt\0 M top.txt\0"s;
  auto files = parseGitStatusZ(status, "sub/");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "u.txt");
  EXPECT_EQ(files[1].path, "m.txt");
  files = parseGitStatusZ(status, "");
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].path, "new name.txt");
  EXPECT_EQ(files[0].status, "R");

  std::map<std::string, std::pair<int64_t, int64_t>> totals;
  addGitNumstatZ("3\t1\ta.txt\0-\t-\tbin\0" "2\t0\t\0old\0new\0"s, "", totals);
  addGitNumstatZ("2\t2\ta.txt\0"s, "", totals);
  EXPECT_EQ(totals["a.txt"], std::make_pair(int64_t{5}, int64_t{3}));
  EXPECT_EQ(totals["bin"], std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(totals["new"], std::make_pair(int64_t{2}, int64_t{0}));
}

}  // namespace
}  // namespace quorvane::server
