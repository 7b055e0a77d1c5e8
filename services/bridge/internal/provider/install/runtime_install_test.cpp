#include "provider/install/runtime_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "base/sources.h"
#include "procutil/process.h"
#include "procutil/runtime_dir.h"
#include "provider/agents/agent_fixture_testing.h"
#include "provider/install/runtime_fixture_testing.h"
#include "testing/wait.h"

namespace quorvane::provider {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ReplyServer;
using testing::Sh;

constexpr const char* kShaMessage =
    "安装包 SHA-256 校验未通过（可能下载不完整或被劫持），已自动清理，请重试";

// Progress lines from any thread.
struct Lines {
  std::mutex mu;  // guards got
  std::vector<std::string> got;
  ProgressFunc fn() {
    return [this](const base::Text& l) {
      std::lock_guard lock(mu);
      got.push_back(l.message);
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return got;
  }
};

using quorvane::testing::Eventually;

std::string slurp(const std::string& path) { return base::ReadFile(path).value_or(""); }

procutil::RunResult run(const std::string& program, std::vector<std::string> args = {}) {
  procutil::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  return procutil::Run(std::move(cmd));
}

// A Node.js release archive in the official layout (node-<v>-linux-x64/bin/node) whose node
// runs `nodeBody`; built once per body with GNU tar.
std::string nodeArchive(const std::string& nodeBody) {
  static std::mutex mu;
  static std::map<std::string, std::string> built;
  std::lock_guard lock(mu);
  if (auto it = built.find(nodeBody); it != built.end()) return it->second;
  std::string dir = testing::FreshDir("node-pkg-" + std::to_string(built.size()));
  std::string top = dir + "/node-v22.99.0-linux-x64";
  testing::WriteScript(top + "/bin/node", "#!/bin/sh\n" + nodeBody + "\n");
  testing::WriteScript(top + "/lib/node_modules/npm/bin/npm-cli.js", "// npm\n");
  Sh("tar -czf '" + dir + "/node.tar.gz' -C '" + dir + "' node-v22.99.0-linux-x64");
  return built[nodeBody] = slurp(dir + "/node.tar.gz");
}

// SHASUMS256.txt as sha256sum writes it, for the archive under both processors' names.
std::string checksums(const std::string& archive) {
  std::string dir = testing::FreshDir("sums");
  for (const char* cpu : {"x64", "arm64"}) {
    EXPECT_TRUE(base::WriteFileInPlace(dir + "/node-v22.99.0-linux-" + cpu + ".tar.gz", archive));
  }
  return Sh("cd '" + dir + "' && sha256sum node-v22.99.0-linux-x64.tar.gz node-v22.99.0-linux-arm64.tar.gz");
}

const char* kIndexV22 =
    R"([{"version":"v23.5.0","lts":false},{"version":"v22.99.0","lts":"Jod"},)"
    R"({"version":"v20.18.0","lts":"Iron"}])";

class NodeInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::FreshDir("rt-node");
    auto set = procutil::SetRuntimeDir(root_);
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    base::SourcesTable src;
    src.nodeDist = srv_.Base() + "/off";
    src.nodeMirror = srv_.Base() + "/mir";
    base::SetSources(src);
    good_ = nodeArchive("echo v22.99.0");
    serve(official(), kIndexV22, good_, checksums(good_));
  }
  void TearDown() override {
    SetRuntimeExchangeForTest({});
    base::SetSources({});
  }

  std::string official() const { return srv_.Base() + "/off/dist"; }
  std::string mirror() const { return srv_.Base() + "/mir/mirrors/node"; }
  std::string base(const std::string& b) const { return b.substr(srv_.Base().size()); }

  void serve(const std::string& b, const std::string& index, const std::string& archive,
             const std::string& sums) {
    std::string p = base(b);
    srv_.Set(p + "/index.json", {.body = index});
    for (const char* cpu : {"x64", "arm64"}) {
      srv_.Set(p + "/v22.99.0/node-v22.99.0-linux-" + cpu + ".tar.gz", {.body = archive});
    }
    if (sums.empty()) {
      srv_.Remove(p + "/v22.99.0/SHASUMS256.txt");
    } else {
      srv_.Set(p + "/v22.99.0/SHASUMS256.txt", {.body = sums});
    }
  }
  int archiveHits(const std::string& b) {
    return srv_.Hits(base(b) + "/v22.99.0/node-v22.99.0-linux-x64.tar.gz") +
           srv_.Hits(base(b) + "/v22.99.0/node-v22.99.0-linux-arm64.tar.gz");
  }
  // A previous install that every failure must leave alone.
  void previousInstall() {
    testing::WriteScript(root_ + "/node/bin/node", "#!/bin/sh\necho v20.0.0\n");
    ASSERT_TRUE(base::WriteFileInPlace(root_ + "/node/marker", "old").has_value());
  }
  void expectPreviousIntact() {
    EXPECT_EQ(slurp(root_ + "/node/marker"), "old");
    EXPECT_FALSE(fs::exists(root_ + "/node.staging"));
    EXPECT_FALSE(fs::exists(root_ + "/node.old"));
    EXPECT_TRUE(fs::is_empty(root_ + "/.tmp") ||
                !fs::exists(root_ + "/.tmp/node-v22.99.0-linux-x64.tar.gz.part"));
  }

  ReplyServer srv_;
  std::string root_;
  std::string good_;
};

TEST(NodeArchiveSpecTest, PlatformTable) {
  base::SetSources({});
  struct Case {
    std::string sys, arch, platform, type, error;
  };
  const std::vector<Case> cases = {
      {"linux", "amd64", "linux-x64", "tar.gz", ""},
      {"linux", "arm64", "linux-arm64", "tar.gz", ""},
      {"windows", "amd64", "win-x64", "zip", ""},
      {"darwin", "x64", "darwin-x64", "tar.gz", ""},
      {"linux", "ia32", "", "", "暂不支持当前 CPU 架构 (linux/ia32)，请前往 https://nodejs.org 手动下载"},
      {"freebsd", "x64", "", "", "暂不支持自动安装当前系统 (freebsd)"},
  };
  for (const auto& c : cases) {
    auto got = nodeArchiveSpec(c.sys, c.arch);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.sys << "/" << c.arch;
      EXPECT_EQ(got->platform, c.platform);
      EXPECT_EQ(got->archiveType, c.type);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST_F(NodeInstallTest, ReleaseIndexAndChecksumList) {
  struct Case {
    const char* name;
    ReplyServer::Reply reply;
    std::string want;  // the version, or the start of the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"v22 line preferred", {.body = kIndexV22}, "v22.99.0", true},
      {"newest LTS of another line",
       {.body = R"([{"version":"v23.1.0","lts":false},{"version":"v20.99.0","lts":"Iron"},)"
                R"({"version":"v18.20.0","lts":"Hydrogen"}])"},
       "v20.99.0", true},
      {"no LTS", {.body = R"([{"version":"v23.1.0","lts":false}])"}, "no LTS version found", false},
      {"status", {.status = 503, .body = "busy"}, "HTTP 503", false},
      {"not JSON", {.body = "<html>"}, "", false},
  };
  for (const auto& c : cases) {
    srv_.Set("/idx/index.json", c.reply);
    auto got = fetchLatestNodeLTS(base::Context::Background(), srv_.Base() + "/idx");
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_THAT(c.ok ? *got : got.error().Message(), StartsWith(c.want)) << c.name;
  }

  auto ctx = base::Context::Background();
  srv_.Set("/sums/v1/SHASUMS256.txt",
           {.body = "ABCDEF01  node-v1-linux-x64.tar.gz.sig\nABCDEF02  node-v1-linux-x64.tar.gz\n"});
  EXPECT_EQ(fetchExpectedSHA256(ctx, srv_.Base() + "/sums", "v1", "node-v1-linux-x64.tar.gz"),
            "abcdef02");
  EXPECT_EQ(fetchExpectedSHA256(ctx, srv_.Base() + "/sums", "v1", "node-v1-win-x64.zip"), "");
  EXPECT_EQ(fetchExpectedSHA256(ctx, srv_.Base() + "/sums", "v2", "node-v1-linux-x64.tar.gz"), "");
}

TEST_F(NodeInstallTest, InstallsVerifiesAndReplacesThePreviousRuntime) {
  previousInstall();
  Lines lines;
  auto got = InstallManagedNode(base::Context::Background(), false, lines.fn());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "v22.99.0");
  auto l = lines.snapshot();
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l.front(), "正在查询官方 Node.js LTS 版本：" + official());
  EXPECT_THAT(l[1], StartsWith("正在下载官方包：node-v22.99.0-linux-"));
  EXPECT_THAT(l, Contains(StartsWith("下载中 100% (")));
  EXPECT_THAT(l, Contains("校验通过，正在解压至 " + root_));
  EXPECT_EQ(l.back(), "内置 Node.js v22.99.0 已就绪（路径：" + root_ + "/node）");

  EXPECT_TRUE(fs::exists(root_ + "/node/lib/node_modules/npm/bin/npm-cli.js"));
  EXPECT_FALSE(fs::exists(root_ + "/node/marker"));  // the previous tree is gone ...
  for (const char* gone : {"/node.staging", "/node.old"}) EXPECT_FALSE(fs::exists(root_ + gone));
  EXPECT_EQ(run(root_ + "/node/bin/node").stdoutText, "v22.99.0\n");
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/npm-global").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The managed folder leads the children's search path at once.
  EXPECT_THAT(procutil::SearchPath(), StartsWith(root_ + "/node/bin:"));
  EXPECT_THAT(slurp(procutil::runtimeConfigPath()), HasSubstr(root_));
}

TEST_F(NodeInstallTest, FailuresLeaveThePreviousRuntime) {
  const std::string tampered = good_ + "x";
  struct Case {
    const char* name;
    std::string archive;
    std::string sums;
    std::string wantStart;
  };
  const std::vector<Case> cases = {
      {"tampered archive", tampered, checksums(good_), kShaMessage},
      {"list without the file", good_, "0123  node-v22.99.0-win-x64.zip\n", kShaMessage},
      {"no list", good_, "", kShaMessage},
      {"node does not run", nodeArchive("exit 3"), checksums(nodeArchive("exit 3")),
       "Node.js 已解压但无法执行（可能被安全软件拦截），请放行 " + root_ +
           "/node.staging/bin/node 或手动安装: exit status 3"},
  };
  for (const auto& c : cases) {
    previousInstall();
    serve(official(), kIndexV22, c.archive, c.sums);
    auto got = InstallManagedNode(base::Context::Background(), false, {});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().Message(), StartsWith(c.wantStart)) << c.name;
    expectPreviousIntact();
  }

  // A failed swap: the activation message, the previous runtime still in place.
  serve(official(), kIndexV22, good_, checksums(good_));
  SetRuntimeExchangeForTest([](const std::string&, const std::string&) { return EBUSY; });
  previousInstall();
  auto busy = InstallManagedNode(base::Context::Background(), false, {});
  ASSERT_FALSE(busy.has_value());
  EXPECT_THAT(busy.error().Message(),
              StartsWith("激活 Node.js 目录失败（请关闭占用中的终端后重试）: rename " + root_ +
                         "/node.staging " + root_ + "/node: Device or resource busy"));
  expectPreviousIntact();

  // A file system without the exchange takes the plain renames.
  SetRuntimeExchangeForTest([](const std::string&, const std::string&) { return EINVAL; });
  auto plain = InstallManagedNode(base::Context::Background(), false, {});
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_FALSE(fs::exists(root_ + "/node/marker"));
  EXPECT_FALSE(fs::exists(root_ + "/node.old"));

  // Both bases without an LTS release: the source-list message after both were asked.
  const std::string noLTS = R"([{"version":"v23.1.0","lts":false}])";
  serve(official(), noLTS, good_, "");
  serve(mirror(), noLTS, good_, "");
  Lines lines;
  auto none = InstallManagedNode(base::Context::Background(), true, lines.fn());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "无法获取 Node.js 官方版本列表（请检查网络/代理或手动前往 " +
                                        srv_.Base().substr(7) + " 安装）: no LTS version found");
  EXPECT_THAT(lines.snapshot(),
              ElementsAre("正在查询官方 Node.js LTS 版本：" + mirror(), "源不可达，自动切换备用源...",
                          "正在查询官方 Node.js LTS 版本：" + official(), "源不可达，自动切换备用源..."));
}

TEST_F(NodeInstallTest, MirrorDownloadsAreCheckedAgainstTheOfficialList) {
  // The mirror serves a tampered archive with a list that vouches for it: refused, since the
  // official list decides.
  const std::string tampered = good_ + "x";
  serve(mirror(), kIndexV22, tampered, checksums(tampered));
  previousInstall();
  auto refused = InstallManagedNode(base::Context::Background(), true, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), kShaMessage);
  EXPECT_EQ(archiveHits(mirror()), 1);
  expectPreviousIntact();

  // The official list unreachable: the mirror's own list stands in, and says so in the log.
  base::SetLogCapture(1000);
  serve(mirror(), kIndexV22, good_, checksums(good_));
  srv_.Remove(base(official()) + "/v22.99.0/SHASUMS256.txt");
  auto viaMirror = InstallManagedNode(base::Context::Background(), true, {});
  ASSERT_TRUE(viaMirror.has_value()) << viaMirror.error().Message();
  EXPECT_THAT(base::CapturedLog(), HasSubstr("official Node.js checksum list unreachable"));
  base::SetLogCapture(0);
  EXPECT_EQ(archiveHits(official()), 0);

  // The mirror unreachable: the official site gives the list, the checksums and the archive.
  base::SourcesTable src = base::Sources();
  src.nodeMirror = testing::DeadBase();
  base::SetSources(src);
  serve(official(), kIndexV22, good_, checksums(good_));
  Lines lines;
  auto fallback = InstallManagedNode(base::Context::Background(), true, lines.fn());
  ASSERT_TRUE(fallback.has_value()) << fallback.error().Message();
  auto l = lines.snapshot();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0], "正在查询官方 Node.js LTS 版本：" + src.nodeMirror + "/mirrors/node");
  EXPECT_EQ(l[1], "源不可达，自动切换备用源...");
  EXPECT_EQ(l[2], "正在查询官方 Node.js LTS 版本：" + official());
  EXPECT_EQ(archiveHits(official()), 1);
}

TEST_F(NodeInstallTest, InstallsOfOneRuntimeFolderTakeTurns) {
  auto held = lockRuntimeInstall(base::Context::Background());
  ASSERT_TRUE(held.has_value()) << held.error().Message();

  // The flock keeps another process out as well.
  procutil::RunResult other = run("flock", {"-n", root_ + "/.tmp/.install.lock", "true"});
  EXPECT_EQ(other.exitCode, 1);

  Lines lines;
  base::Result<std::string> result = base::Fail("not run");
  std::thread install([&] { result = InstallManagedNode(base::Context::Background(), false, lines.fn()); });
  ASSERT_TRUE(Eventually("one waiter on the install",
      [] { return RuntimeInstallWaitersForTest() == 1; }));
  EXPECT_THAT(lines.snapshot(), IsEmpty());  // waiting, before its first step
  held->reset();
  install.join();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_THAT(lines.snapshot(), Not(IsEmpty()));

  // A caller whose context ends while it waits gets the context's error.
  auto again = lockRuntimeInstall(base::Context::Background());
  ASSERT_TRUE(again.has_value());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Result<std::unique_ptr<RuntimeInstallLock>> waited = base::Fail("not run");
  std::thread waiter([&, c = ctx] { waited = lockRuntimeInstall(c); });
  ASSERT_TRUE(Eventually("one waiter on the install",
      [] { return RuntimeInstallWaitersForTest() == 1; }));
  cancel();
  waiter.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().Message(), "context canceled");
}

TEST_F(NodeInstallTest, RefusesARuntimeFolderOthersCanWrite) {
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  auto got = InstallManagedNode(base::Context::Background(), false, {});
  chmod(root_.c_str(), 0755);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "安装目录不可写，请先更改运行目录: 运行目录不安全（其他用户可写）: " + root_);
  EXPECT_FALSE(fs::exists(root_ + "/node"));
}

// ---- Git ----

class GitInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::FreshDir("rt-git");
    ASSERT_TRUE(procutil::SetRuntimeDir(root_).has_value());
    std::string dir = testing::FreshDir("git-pkg");
    testing::WriteScript(dir + "/tree/bin/git", "#!/bin/sh\necho 'git version 2.47.1'\n");
    testing::WriteScript(dir + "/tree/share/readme", "portable\n");
    Sh("cd '" + dir + "/tree' && zip -qr ../MinGit-test.zip bin share");
    archive_ = slurp(dir + "/MinGit-test.zip");
    src_.gitMirror = srv_.Base() + "/gm";
    src_.gitReleases = srv_.Base() + "/gh";
    src_.gitPortableFile = "MinGit-test.zip";
    src_.gitPortableSha256 = testing::Sha256File(dir + "/MinGit-test.zip");
    base::SetSources(src_);
  }
  void TearDown() override {
    base::SetSources({});
    testing::Uninstall("winget");
  }
  std::string mirrorPath() const { return "/gm/mirrors/git-for-windows/v2.47.1.windows.1/MinGit-test.zip"; }
  std::string releasePath() const {
    return "/gh/git-for-windows/git/releases/download/v2.47.1.windows.1/MinGit-test.zip";
  }

  ReplyServer srv_;
  std::string root_;
  std::string archive_;
  base::SourcesTable src_;
};

TEST_F(GitInstallTest, WithoutWingetThePortableArchiveIsInstalled) {
  srv_.Set(releasePath(), {.body = archive_});  // the mirror has none: the next address is used
  Lines lines;
  auto st = InstallManagedGit(base::Context::Background(), true, lines.fn());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto l = lines.snapshot();
  EXPECT_EQ(l.front(), "正在下载官方便携版 MinGit：MinGit-test.zip");  // no winget line
  EXPECT_THAT(l, Contains("当前下载源不可达，切换备用源..."));
  EXPECT_THAT(l, Contains("正在解压 MinGit 至 " + root_ + "/git"));
  EXPECT_EQ(l.back(), "内置便携 Git 已就绪：git version 2.47.1");
  EXPECT_EQ(srv_.Hits(mirrorPath()), 1);
  EXPECT_EQ(slurp(root_ + "/git/share/readme"), "portable\n");
  EXPECT_THAT(procutil::SearchPath(), HasSubstr(root_ + "/git/bin"));
  for (const char* gone : {"/git.staging", "/git.old", "/.tmp/MinGit-test.zip.part"}) {
    EXPECT_FALSE(fs::exists(root_ + gone)) << gone;
  }
}

TEST_F(GitInstallTest, RefusesAWrongOrMissingArchive) {
  testing::WriteScript(root_ + "/git/bin/git", "#!/bin/sh\necho 'git version 2.40.0'\n");
  srv_.Set(mirrorPath(), {.body = archive_});

  src_.gitPortableSha256 = std::string(64, 'a');
  base::SetSources(src_);
  auto wrong = installPortableMinGit(base::Context::Background(), true, {});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), kShaMessage);
  EXPECT_FALSE(fs::exists(root_ + "/git.staging"));  // nothing unpacked
  EXPECT_FALSE(fs::exists(root_ + "/git/share"));
  EXPECT_THAT(slurp(root_ + "/git/bin/git"), HasSubstr("2.40.0"));

  src_.gitPortableFile.clear();
  base::SetSources(src_);
  auto unset = InstallManagedGit(base::Context::Background(), true, {});
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Message(),
            "下载便携版 MinGit 失败（可前往 git-scm.com 手动安装）: 未配置便携 Git 安装包 "
            "(sources.json gitPortableFile)");
}

TEST_F(GitInstallTest, WingetRoads) {
  srv_.Set(mirrorPath(), {.body = archive_});
  const std::string argsFile = testing::TestRoot() + "/winget-args";
  // winget succeeds and Git is on the search path (the machine's own).
  testing::InstallFake("winget", "echo \"$@\" > '" + argsFile + "'\necho '  Found Git [Git.Git]  '\necho\nexit 0");
  Lines ok;
  ASSERT_TRUE(InstallManagedGit(base::Context::Background(), true, ok.fn()).has_value());
  auto git = procutil::LookPath("git");
  ASSERT_TRUE(git.has_value());
  EXPECT_THAT(ok.snapshot(), ElementsAre("检测到 winget，正在静默安装官方 Git for Windows...",
                                         "Found Git [Git.Git]", "Git 安装完成：" + *git));
  EXPECT_EQ(slurp(argsFile),
            "install --id Git.Git -e --silent --accept-package-agreements --accept-source-agreements\n");
  EXPECT_FALSE(fs::exists(root_ + "/git"));

  // winget fails: the portable install follows.
  testing::InstallFake("winget", "echo 'no source' >&2\nexit 1");
  Lines failed;
  ASSERT_TRUE(InstallManagedGit(base::Context::Background(), true, failed.fn()).has_value());
  auto l = failed.snapshot();
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[1], "no source");
  EXPECT_EQ(l[2], "winget 安装未完成，自动切换官方便携 MinGit 免安装模式...");
  EXPECT_EQ(l[3], "正在下载官方便携版 MinGit：MinGit-test.zip");
  EXPECT_TRUE(fs::exists(root_ + "/git/bin/git"));
}

}  // namespace
}  // namespace quorvane::provider
