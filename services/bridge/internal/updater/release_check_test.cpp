#include "updater/release_check.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/sources.h"
#include "base/timing.h"
#include "httpx/httpx_testing.h"

namespace quorvane::updater {
namespace {

using namespace std::chrono_literals;

TEST(ReleaseCheck, ValidateGhProxy) {
  const std::string bad = "加速代理地址无效：仅允许 https:// 公网域名";
  const std::string name = "加速代理地址不允许指向本机或内网域名";
  const std::string ip = "加速代理地址不允许指向本机或内网 IP";
  struct Case {
    const char* in;
    std::string want;  // the prefix, or the error text
    bool ok;
  } cases[] = {
      {"", "", true},
      {"   ", "", true},
      {" https://ghproxy.net ", "https://ghproxy.net/", true},
      {"https://mirror.example/gh", "https://mirror.example/gh/", true},
      {"https://mirror.example/gh/", "https://mirror.example/gh/", true},
      {"HTTPS://Mirror.Example:8443", "HTTPS://Mirror.Example:8443/", true},
      {"https://8.8.8.8", "https://8.8.8.8/", true},
      {"https://172.32.0.1", "https://172.32.0.1/", true},   // just outside 172.16/12
      {"https://100.64.0.1", "https://100.64.0.1/", true},   // shared address space
      {"https://239.1.2.3", "https://239.1.2.3/", true},     // other multicast
      {"https://[2001:4860::8888]", "https://[2001:4860::8888]/", true},
      {"http://ghproxy.net", bad, false},
      {"ftp://ghproxy.net", bad, false},
      {"ghproxy.net", bad, false},
      {"https://", bad, false},
      {"https://user:pw@ghproxy.net", bad, false},
      {"https://@ghproxy.net", bad, false},
      {"https://localhost:8443/", name, false},
      {"https://LOCALHOST", name, false},
      {"https://printer.local", name, false},
      {"https://svc.corp.Internal/x", name, false},
      {"https://127.0.0.1", ip, false},
      {"https://10.1.2.3", ip, false},
      {"https://172.16.0.1", ip, false},
      {"https://172.31.255.254", ip, false},
      {"https://192.168.1.1:443", ip, false},
      {"https://169.254.169.254", ip, false},
      {"https://224.0.0.251", ip, false},
      {"https://0.0.0.0", ip, false},
      // Host names as the download client reads them: one trailing dot is the same host, and
      // short, hex and whole-number IPv4 forms are addresses.
      {"https://localhost./", name, false},
      {"https://printer.local.", name, false},
      {"https://127.1", ip, false},
      {"https://0x7f.1", ip, false},
      {"https://2130706433", ip, false},
      {"https://0300.0250.1.1", ip, false},
      {"https://10.1.", ip, false},
      {"https://8.8.8.8.", "https://8.8.8.8./", true},
      {"https://cafe.example", "https://cafe.example/", true},
      {"https://[::1]:8443", ip, false},
      {"https://[::]", ip, false},
      {"https://[fd12::1]", ip, false},
      {"https://[fe80::1]", ip, false},
      {"https://[ff02::fb]", ip, false},
      {"https://[::ffff:10.0.0.1]", ip, false},
  };
  for (const Case& c : cases) {
    auto got = validateGhProxy(c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.want) << c.in;
    }
  }
}

TEST(ReleaseCheck, VersionHelpers) {
  struct Clean {
    const char* in;
    const char* want;
  } cleans[] = {{"v1.4.0-beta.2", "1.4.0"}, {" 1.2.3 \n", "1.2.3"}, {"-1.2", "-1.2"},
                {"v-1-2", "-1-2"},         {"V1.2", "V1.2"},        {"v", ""},
                {"vv1", "v1"},             {"1.2.3+build", "1.2.3+build"}};
  for (const Clean& c : cleans) EXPECT_EQ(cleanVer(c.in), c.want) << c.in;

  struct Newer {
    std::string candidate;
    const char* current;
    bool want;
  } newer[] = {
      {"0.12.24", "0.12.24", false},
      {cleanVer("v0.12.24"), "0.12.24", false},
      {cleanVer("0.12.25-rc.1"), "0.12.24", true},
      {"0.13", "0.12.24", true},
      {"0.12", "0.12.24", false},
      {"", "0.0.0", false},
      {"1", "0.99.99", true},
      {"0.12.24.9", "0.12.24", false},  // parts after the third are not looked at
      {"0.12.25+build.7", "0.12.24", true},
      {"0.12.x", "0.12.1", false},      // no number counts as 0
      {"+0.13", "0.12", true},
      {"-1", "0", false},
      {"0.12.24", "", true},
      {"1.2", "1.2.0", false},
      {"10.0.0", "9.99.99", true},      // numbers, not text
  };
  for (const Newer& n : newer) {
    EXPECT_EQ(isNewerSemver(n.candidate, n.current), n.want) << n.candidate << " vs " << n.current;
  }

  EXPECT_TRUE(isValidSHA256Hex(std::string(64, 'a')));
  EXPECT_TRUE(isValidSHA256Hex(std::string(63, '0') + "F"));
  EXPECT_FALSE(isValidSHA256Hex(std::string(63, 'a')));
  EXPECT_FALSE(isValidSHA256Hex(std::string(65, 'a')));
  EXPECT_FALSE(isValidSHA256Hex(std::string(63, 'a') + "g"));
  EXPECT_FALSE(isValidSHA256Hex(""));
}

// A loopback stand-in for the release host's web and API addresses.
class FakeReleaseHost {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  FakeReleaseHost()
      : server_([this](httpx::ResponseWriter& w, httpx::Request& r) {
          Reply reply{404, "not found"};
          {
            std::lock_guard lock(mu_);
            requests_.push_back(r.path);
            agents_.push_back(r.header.Get("User-Agent"));
            if (auto it = replies_.find(r.path); it != replies_.end()) reply = it->second;
          }
          w.WriteHeader(reply.status);
          (void)w.Write(reply.body);
        }) {
    base::SourcesTable t;
    t.githubWeb = base();
    t.githubApi = base() + "/api";
    t.releaseRepo = "owner/bridge";
    base::SetSources(t);
  }
  ~FakeReleaseHost() { base::SetSources(base::SourcesTable{}); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void Set(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Agents() {
    std::lock_guard lock(mu_);
    return agents_;
  }

  static constexpr const char* kAPI = "/api/repos/owner/bridge/releases/latest";
  static constexpr const char* kWebManifest =
      "/owner/bridge/releases/latest/download/release-manifest.json";

 private:
  std::mutex mu_;  // guards the three members below
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
  std::vector<std::string> agents_;
  httpx::testing::TestServer server_;
};

std::string release(const std::string& tag, const std::string& manifestURL,
                    const std::string& body = "  Fixes.\n") {
  base::Json assets = base::Json::array();
  assets.push_back({{"name", "quorvane-bridge-windows-amd64.exe"},
                    {"browser_download_url", "https://example.invalid/x.exe"}});
  if (!manifestURL.empty()) {
    assets.push_back({{"name", "release-manifest.json"}, {"browser_download_url", manifestURL}});
    assets.push_back({{"name", "release-manifest.json"}, {"browser_download_url", manifestURL + "2"}});
  }
  base::Json r = {{"tag_name", tag}, {"body", body}, {"assets", assets}};
  return base::EncodeJson(r);
}

const std::string kHashA = std::string(64, 'a');
const std::string kManifest = R"({
  "tag": "v9.9.9", "notes": "manifest notes", "extra": [1, 2],
  "components": {"bridge": {"version": "v1.3.0-beta.1"}, "relay": {"version": "0.9.0"}},
  "assets": {"quorvane-bridge-windows-amd64.exe": {"sha256": "  )" +
                              std::string(64, 'A') + R"( "},
             "install-relay-ubuntu.sh": {"sha256": ")" + kHashA + R"("},
             "empty.bin": {"sha256": ""}}
})";

TEST(ReleaseCheck, CheckLatestFromTheAPIAndItsManifest) {
  FakeReleaseHost host;
  const std::string manifestPath = "/dl/v1.3.0/release-manifest.json";
  host.Set(FakeReleaseHost::kAPI, {200, release("v1.3.0", host.base() + manifestPath)});
  host.Set(manifestPath, {200, kManifest});

  auto info = CheckLatest(base::Context::Background(), "v1.2.9", "");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->current, "v1.2.9");
  EXPECT_EQ(info->latest, "v1.3.0");  // the API's tag, not the manifest's
  EXPECT_EQ(info->bridgeLatest, "v1.3.0");
  EXPECT_EQ(info->relayLatest, "v0.9.0");
  EXPECT_EQ(info->mobileLatest, "v1.3.0");  // none in the manifest: the tag's
  EXPECT_TRUE(info->hasUpdate);
  EXPECT_EQ(info->notes, "Fixes.");
  EXPECT_EQ(info->assetHashes, (std::map<std::string, std::string>{
                                   {"install-relay-ubuntu.sh", kHashA},
                                   {"quorvane-bridge-windows-amd64.exe", kHashA}}));
  // No prefix: no manifest from the web address; only the first manifest asset is read.
  EXPECT_EQ(host.Requests(), (std::vector<std::string>{FakeReleaseHost::kAPI, manifestPath}));
  for (const std::string& ua : host.Agents()) EXPECT_EQ(ua, "quorvane-updater");

  auto same = CheckLatest(base::Context::Background(), "1.3.0", "");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->hasUpdate);
}

TEST(ReleaseCheck, CheckLatestWithoutAUsableManifest) {
  FakeReleaseHost host;
  struct Case {
    const char* name;
    std::string manifestURL;  // "" for a release without the asset
    FakeReleaseHost::Reply manifest;
  } cases[] = {
      {"no manifest asset", "", {}},
      {"manifest missing", host.base() + "/dl/gone.json", {404, "nope"}},
      {"manifest not JSON", host.base() + "/dl/bad.json", {200, "{"}},
      {"manifest of wrong types", host.base() + "/dl/types.json", {200, R"({"tag":"v1","assets":[]})"}},
      {"manifest over 1 MiB", host.base() + "/dl/big.json",
       {200, R"({"components":{"bridge":{"version":"7.0.0"}},"notes":")" +
                 std::string(1 << 20, 'n') + R"("})"}},
  };
  for (const Case& c : cases) {
    host.Set(FakeReleaseHost::kAPI, {200, release("v2.0.1-rc.1", c.manifestURL, "")});
    if (!c.manifestURL.empty()) host.Set(c.manifestURL.substr(host.base().size()), c.manifest);
    auto info = CheckLatest(base::Context::Background(), "2.0.0", "");
    ASSERT_TRUE(info) << c.name << ": " << info.error().Message();
    EXPECT_EQ(info->latest, "v2.0.1-rc.1") << c.name;
    EXPECT_EQ(info->bridgeLatest, "v2.0.1") << c.name;
    EXPECT_EQ(info->relayLatest, "v2.0.1") << c.name;
    EXPECT_EQ(info->mobileLatest, "v2.0.1") << c.name;
    EXPECT_TRUE(info->hasUpdate) << c.name;
    EXPECT_TRUE(info->assetHashes.empty()) << c.name;
    EXPECT_EQ(info->notes, "") << c.name;
  }
}

TEST(ReleaseCheck, CheckLatestFailures) {
  FakeReleaseHost host;
  struct Case {
    const char* name;
    FakeReleaseHost::Reply api;
    std::string want;
  } cases[] = {
      {"server error text", {500, "oops"}, "解析版本信息失败 (HTTP 500)"},
      {"empty tag", {200, R"({"tag_name":"","assets":[]})"}, "解析版本信息失败 (HTTP 200)"},
      {"no tag", {404, R"({"message":"Not Found"})"}, "解析版本信息失败 (HTTP 404)"},
      {"tag of another type", {200, R"({"tag_name":12})"}, "解析版本信息失败 (HTTP 200)"},
      {"assets of another type", {200, R"({"tag_name":"v1","assets":{}})"},
       "解析版本信息失败 (HTTP 200)"},
  };
  for (const Case& c : cases) {
    host.Set(FakeReleaseHost::kAPI, c.api);
    auto info = CheckLatest(base::Context::Background(), "1.0.0", "");
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().Message(), c.want) << c.name;
  }

  // A bad prefix is refused before anything is sent.
  size_t before = host.Requests().size();
  auto badPrefix = CheckLatest(base::Context::Background(), "1.0.0", "http://ghproxy.net");
  ASSERT_FALSE(badPrefix);
  EXPECT_EQ(badPrefix.error().Message(), "加速代理地址无效：仅允许 https:// 公网域名");
  EXPECT_EQ(host.Requests().size(), before);
}

TEST(ReleaseCheck, CheckLatestConnectionRefused) {
  int port = 0;
  {
    httpx::testing::TestServer gone([](httpx::ResponseWriter& w, httpx::Request&) { w.WriteHeader(500); });
    port = gone.port();
  }
  base::SourcesTable t;
  t.githubWeb = "http://127.0.0.1:" + std::to_string(port);
  t.githubApi = t.githubWeb;
  t.releaseRepo = "owner/bridge";
  base::SetSources(t);
  auto info = CheckLatest(base::Context::Background(), "1.0.0", "");
  base::SetSources(base::SourcesTable{});
  ASSERT_FALSE(info);
  const std::string head = "检查最新版本失败: GET " + t.githubApi + "/repos/owner/bridge/releases/latest: ";
  EXPECT_EQ(info.error().Message().rfind(head, 0), 0u) << info.error().Message();
  ASSERT_NE(info.error().Cause(), nullptr);
  EXPECT_EQ(info.error().Message(), "检查最新版本失败: " + info.error().Cause()->Message());
}

// With a prefix whose manifest cannot be fetched, the check falls back to the API query, which
// goes straight to the API host, and still tries the manifest asset through the prefix.
TEST(ReleaseCheck, CheckLatestFallsBackFromAFailingPrefix) {
  base::TimingTable timing = base::Timing();
  base::TimingTable shrunk = timing;
  shrunk.releaseCheckTimeout = 500ms;
  base::SetTiming(shrunk);
  FakeReleaseHost host;
  const std::string manifestPath = "/dl/v1.3.0/release-manifest.json";
  host.Set(FakeReleaseHost::kAPI, {200, release("v1.3.0", host.base() + manifestPath)});
  host.Set(manifestPath, {200, kManifest});
  host.Set(FakeReleaseHost::kWebManifest, {200, kManifest});
  // TEST-NET-3: a public address that answers nobody.
  auto info = CheckLatest(base::Context::Background(), "1.3.0", " https://203.0.113.7/gh ");
  base::SetTiming(timing);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->latest, "v1.3.0");
  EXPECT_EQ(info->relayLatest, "v1.3.0");  // the manifest asset went through the prefix too
  EXPECT_TRUE(info->assetHashes.empty());
  EXPECT_EQ(host.Requests(), (std::vector<std::string>{FakeReleaseHost::kAPI}));
}

}  // namespace
}  // namespace quorvane::updater
