#include "updater/self_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "base/files.h"
#include "base/json.h"
#include "base/sources.h"
#include "httpx/httpx_testing.h"
#include "testing/temp_dir.h"

namespace quorvane::updater {
namespace {

std::string sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : d) {
    hex += digits[c >> 4];
    hex += digits[c & 0xf];
  }
  return hex;
}

// A release build: the test program itself with bytes appended, past 1 MiB.
std::string releaseBinary(char fill) {
  auto self = base::ReadFile("/proc/self/exe");
  std::string out = self ? *self : std::string();
  out.append((1 << 20) + 4096, fill);
  return out;
}

// A loopback release host (web and API addresses), or a mirror in front of one.
class Host {
 public:
  struct Reply {
    Reply(int status = 200, std::string body = "", bool cut = false)
        : status(status), body(std::move(body)), cut(cut) {}
    int status;
    std::string body;
    bool cut;  // states the whole length, sends half, then drops the connection
  };
  Host()
      : server_([this](httpx::ResponseWriter& w, httpx::Request& r) {
          Reply reply{404, "not found"};
          {
            std::lock_guard lock(mu_);
            requests_.push_back(r.path);
            if (auto it = replies_.find(r.path); it != replies_.end()) reply = it->second;
          }
          if (reply.cut) {
            w.Header().Set("Content-Length", std::to_string(reply.body.size()));
            w.WriteHeader(200);
            (void)w.Write(reply.body.substr(0, reply.body.size() / 2));
            (void)w.Flush();
            throw std::runtime_error("connection dropped");  // the server closes it mid-body
          }
          w.WriteHeader(reply.status);
          (void)w.Write(reply.body);
        }) {}
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void Set(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;  // guards the two maps below
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
  httpx::testing::TestServer server_;
};

constexpr const char* kAPI = "/api/repos/owner/bridge/releases/latest";
constexpr const char* kManifestPath = "/owner/bridge/releases/download/v2.0.0/release-manifest.json";

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SourcesTable t;
    t.githubWeb = origin.base();
    t.githubApi = origin.base() + "/api";
    t.releaseRepo = "owner/bridge";
    base::SetSources(t);
    dir = testing::MakeTempDir("qv-selfupdate");
    ASSERT_FALSE(dir.empty());
    exe = dir + "/quorvane-bridge";
    ASSERT_TRUE(base::WriteFileAtomic(exe, kOld, 0755));
    asset = AssetName("quorvane-bridge");
    binaryPath = "/owner/bridge/releases/download/v2.0.0/" + asset;
  }
  void TearDown() override {
    base::SetSources(base::SourcesTable{});
    std::filesystem::remove_all(dir);
  }
  // Publishes a release whose manifest lists `hash` for the asset (none when empty).
  void publish(const std::string& hash) {
    base::Json api = {{"tag_name", "v2.0.0"},
                      {"body", "notes"},
                      {"assets",
                       {{{"name", "release-manifest.json"},
                         {"browser_download_url", origin.base() + kManifestPath}}}}};
    origin.Set(kAPI, {200, base::EncodeJson(api)});
    base::Json assets = base::Json::object();
    if (!hash.empty()) assets[asset] = {{"sha256", hash}};
    base::Json manifest = {{"tag", "v2.0.0"},
                           {"components", {{"bridge", {{"version", "2.0.0"}}}}},
                           {"assets", assets}};
    origin.Set(kManifestPath, {200, base::EncodeJson(manifest)});
  }
  bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
  // E unchanged, no E.new left.
  void expectUntouched() {
    EXPECT_EQ(base::ReadFile(exe).value_or(""), kOld);
    EXPECT_FALSE(exists(exe + ".new"));
    EXPECT_FALSE(exists(exe + ".old"));
  }
  size_t downloads(Host& h) {
    size_t n = 0;
    for (const auto& p : h.Requests()) n += p == binaryPath ? 1 : 0;
    return n;
  }

  const std::string kOld = "the running build";
  Host origin;
  std::string dir, exe, asset, binaryPath;
};

TEST_F(SelfUpdateTest, GoodUpdateSwapsAndKeepsTheOldFile) {
  const std::string build = releaseBinary('x');
  publish(sha256Hex(build));
  origin.Set(binaryPath, {200, build});
  auto v = selfUpdateFile(base::Context::Background(), exe, "quorvane-bridge", "0.1.0", "");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "v2.0.0");
  EXPECT_EQ(base::ReadFile(exe).value_or(""), build);
  EXPECT_EQ(base::ReadFile(exe + ".old").value_or(""), kOld);
  EXPECT_FALSE(exists(exe + ".new"));
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SelfUpdateTest, RefusedDownloadsLeaveTheExecutable) {
  const std::string build = releaseBinary('y');
  const std::string shortBuild = build.substr(0, (1 << 20) - 1);
  struct Case {
    const char* name;
    std::string hash;
    Host::Reply reply;
    std::string wantError;
    size_t wantDownloads;
  } cases[] = {
      {"wrong hash", std::string(64, 'a'), {200, build}, "SHA-256 校验失败，已取消覆盖", 1},
      {"one byte short of 1 MiB", sha256Hex(shortBuild), {200, shortBuild},
       "下载文件异常过小 (1048575 bytes)", 1},
      {"missing hash", "", {200, build},
       "版本清单缺少 " + asset + " 的有效 SHA-256 校验值，已拒绝覆盖（安全保护）", 0},
      {"malformed hash", "xyz", {200, build},
       "版本清单缺少 " + asset + " 的有效 SHA-256 校验值，已拒绝覆盖（安全保护）", 0},
      {"404", sha256Hex(build), {404, "gone"},
       "下载失败 (HTTP 404): " + origin.base() + "/owner/bridge/releases/download/v2.0.0/" + asset, 1},
      {"broken download", sha256Hex(build), {200, build, /*cut=*/true}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.hash);
    origin.Set(binaryPath, c.reply);
    size_t before = downloads(origin);
    auto v = selfUpdateFile(base::Context::Background(), exe, "quorvane-bridge", "0.1.0", "");
    ASSERT_FALSE(v);
    if (!c.wantError.empty()) {
      EXPECT_EQ(v.error().Message(), c.wantError);
    }
    EXPECT_EQ(downloads(origin) - before, c.wantDownloads);
    expectUntouched();
  }
}

// A mirror serves its own build and a manifest vouching for it: the hash is still the origin's.
TEST_F(SelfUpdateTest, HostileMirrorCannotPassItsHash) {
  const std::string build = releaseBinary('g');
  const std::string evil = releaseBinary('e');
  publish(sha256Hex(build));
  Host mirror;
  const std::string mirrored = "/" + origin.base() + binaryPath;
  mirror.Set(mirrored, {200, evil});
  base::Json fake = {{"tag", "v2.0.0"}, {"assets", {{asset, {{"sha256", sha256Hex(evil)}}}}}};
  mirror.Set("/" + origin.base() + kManifestPath, {200, base::EncodeJson(fake)});
  mirror.Set("/" + origin.base() + "/owner/bridge/releases/latest/download/release-manifest.json",
             {200, base::EncodeJson(fake)});

  auto v = selfUpdateFile(base::Context::Background(), exe, "quorvane-bridge", "0.1.0",
                          mirror.base() + "/");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "SHA-256 校验失败，已取消覆盖");
  expectUntouched();
  // The mirror carried the binary and nothing else.
  EXPECT_EQ(mirror.Requests(), std::vector<std::string>{mirrored});

  // The same mirror carrying the genuine build installs it.
  mirror.Set(mirrored, {200, build});
  auto ok = selfUpdateFile(base::Context::Background(), exe, "quorvane-bridge", "0.1.0",
                           mirror.base() + "/");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(base::ReadFile(exe).value_or(""), build);
}

TEST(SelfUpdate, PublicEntryValidatesThePrefixFirst) {
  auto v = SelfUpdate(base::Context::Background(), "quorvane-bridge", "0.1.0", "http://mirror.example");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "加速代理地址无效：仅允许 https:// 公网域名");
}

TEST(SelfUpdate, RestartEnvironmentMarksTheRestartOnce) {
  std::string a = "PATH=/bin", b = "QUORVANE_RESTARTING=0", c = "QUORVANE_RESTARTING_X=1";
  char* env[] = {a.data(), b.data(), c.data(), nullptr};
  EXPECT_EQ(restartEnvironment(env),
            (std::vector<std::string>{"PATH=/bin", "QUORVANE_RESTARTING_X=1", "QUORVANE_RESTARTING=1"}));
}

}  // namespace
}  // namespace quorvane::updater
