#include "provider/install/download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "provider/agents/agent_fixture_testing.h"
#include "provider/install/runtime_fixture_testing.h"

namespace quorvane::provider {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::ReplyServer;

std::string randomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

struct Collected {
  std::vector<std::string> lines;
  ProgressFunc fn() {
    return [this](const base::Text& l) { lines.push_back(l.message); };
  }
};

std::string shaOf(const std::string& data) {
  std::string path = testing::FreshDir("sha") + "/f";
  EXPECT_TRUE(base::WriteFileInPlace(path, data).has_value());
  return testing::Sha256File(path);
}

TEST(DownloadTest, StatedLengthGivesProgressEveryFifteenPointsAndTheDigest) {
  ReplyServer srv;
  const std::string body = randomBytes(10 << 20);
  srv.Set("/big.bin", {.body = body});
  const std::string dest = testing::FreshDir("dl") + "/big.bin.part";
  // An older, larger file with loose permissions is truncated and made private.
  ASSERT_TRUE(base::WriteFileInPlace(dest, randomBytes(11 << 20), 0644).has_value());
  chmod(dest.c_str(), 0644);

  Collected got;
  auto digest = downloadWithProgress(base::Context::Background(), srv.Base() + "/big.bin", dest, got.fn());
  ASSERT_TRUE(digest.has_value()) << digest.error().Message();
  EXPECT_EQ(*digest, shaOf(body));
  EXPECT_THAT(got.lines,
              ElementsAre("下载中 5% (0.5 / 10.0 MB)", "下载中 20% (2.0 / 10.0 MB)",
                          "下载中 35% (3.5 / 10.0 MB)", "下载中 50% (5.0 / 10.0 MB)",
                          "下载中 65% (6.5 / 10.0 MB)", "下载中 80% (8.0 / 10.0 MB)",
                          "下载中 95% (9.5 / 10.0 MB)", "下载中 100% (10.0 / 10.0 MB)"));
  auto written = base::ReadFile(dest);
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(*written == body);
  struct stat st {};
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DownloadTest, NoStatedLengthGivesNoLinesButTheWholeFile) {
  ReplyServer srv;
  const std::string body = randomBytes((1 << 20) + 123);
  srv.Set("/chunked.bin", {.body = body, .chunked = true});
  const std::string dest = testing::FreshDir("dl-chunked") + "/c.part";
  Collected got;
  auto digest = downloadWithProgress(base::Context::Background(), srv.Base() + "/chunked.bin", dest,
                                     got.fn());
  ASSERT_TRUE(digest.has_value()) << digest.error().Message();
  EXPECT_EQ(*digest, shaOf(body));
  EXPECT_THAT(got.lines, IsEmpty());
  // No callback at all is fine too.
  auto again = downloadWithProgress(base::Context::Background(), srv.Base() + "/chunked.bin", dest, {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *digest);
}

TEST(DownloadTest, Failures) {
  ReplyServer srv;
  srv.Set("/short.bin", {.body = randomBytes(100 << 10), .statedLength = 1 << 20});
  srv.Set("/ok.bin", {.body = "payload"});
  const std::string dir = testing::FreshDir("dl-fail");
  auto ctx = base::Context::Background();

  // A status other than 200: nothing is written.
  auto missing = downloadWithProgress(ctx, srv.Base() + "/nope.bin", dir + "/a.part", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "下载失败 (HTTP 404)");
  EXPECT_FALSE(std::filesystem::exists(dir + "/a.part"));

  // A body that breaks off before its stated length.
  auto cut = downloadWithProgress(ctx, srv.Base() + "/short.bin", dir + "/b.part", {});
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().Message(), StartsWith("下载中断（网络不稳定或代理断开）: "));

  // The destination is never written through a link.
  const std::string victim = dir + "/victim";
  ASSERT_TRUE(base::WriteFileInPlace(victim, "keep").has_value());
  std::filesystem::create_symlink(victim, dir + "/link.part");
  auto linked = downloadWithProgress(ctx, srv.Base() + "/ok.bin", dir + "/link.part", {});
  ASSERT_FALSE(linked.has_value());
  EXPECT_THAT(linked.error().Message(),
              StartsWith("无法写入临时文件，请检查安装目录权限或磁盘空间: open " + dir + "/link.part"));
  EXPECT_EQ(base::ReadFile(victim).value_or(""), "keep");

  // Nobody listening: the request's own error, unchanged.
  auto dead = downloadWithProgress(ctx, testing::DeadBase() + "/ok.bin", dir + "/c.part", {});
  ASSERT_FALSE(dead.has_value());
  EXPECT_THAT(dead.error().Message(), StartsWith("GET "));

  // An ended context.
  auto [cancelled, cancel] = base::Context::WithCancel(ctx);
  cancel();
  auto stopped = downloadWithProgress(cancelled, srv.Base() + "/ok.bin", dir + "/d.part", {});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "context canceled");
}

}  // namespace
}  // namespace quorvane::provider
