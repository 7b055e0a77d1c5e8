#include "httpx/tunnel_mark.h"
#include "server/gate/client_address.h"
#include "server/gate/console_gate.h"
#include "server/settings/settings.h"
#include "server/testing/reply_recorder_testing.h"
#include "server/server.h"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "httpx/request.h"
#include "provider/builtin.h"
#include "provider/registry.h"
#include "security/auth_manager.h"
#include "server/pairing/lan.h"
#include "server/pairing/pair_link.h"
#include "testing/temp_dir.h"

namespace quorvane::server {
namespace {

using RecordingWriter = testutil::ReplyRecorder;


httpx::Request makeRequest(std::string method, std::string path, std::string remote = "192.168.1.9:5000",
                           std::string host = "192.168.1.2:7890") {
  httpx::Request r;
  r.method = std::move(method);
  auto q = path.find('?');
  r.path = path.substr(0, q);
  r.rawPath = r.path;
  if (q != std::string::npos) r.rawQuery = path.substr(q + 1);
  r.target = path;
  r.proto = "HTTP/1.1";
  r.host = host;
  r.remoteAddr = remote;
  r.conn = std::make_shared<httpx::ConnInfo>(httpx::ConnInfo{remote, "", {}});
  r.ctx = base::Context::Background();
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_TRUE(base::MakeDirs(dir_));
    auto auth = security::NewAuthManager(dir_);
    ASSERT_TRUE(auth) << auth.error().Message();
    auth_ = *auth;
    srv_ = Server::New(config());
  }
  ServerConfig config() const {
    ServerConfig c;
    c.deviceName = "bench-pc";
    c.version = "0.12.24";
    c.allowedDirs = {"/work/a", "/work/b"};
    c.auth = auth_;
    c.registry = provider::NewRegistry(provider::BuiltinProviders());
    return c;
  }
  RecordingWriter serve(httpx::Request r) {
    RecordingWriter w;
    srv_->ServeHTTP(w, r);
    return w;
  }
  testing::TempDir tmp_{"qv-server"};  // declared first: removed after the server has gone
  std::string dir_;
  std::shared_ptr<security::AuthManager> auth_;
  std::shared_ptr<Server> srv_;
};

TEST_F(ServerTest, OptionsAnswersWithCrossOriginHeadersWithoutAuthentication) {
  auto w = serve(makeRequest("OPTIONS", "/api/v1/sessions"));
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.headers.Get("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  EXPECT_EQ(w.headers.Get("Access-Control-Allow-Headers"),
            "Content-Type, X-Quorvane-Device, X-Quorvane-Ts, X-Quorvane-Nonce, X-Quorvane-Sig, "
            "X-Quorvane-Sig-Ver");
}

TEST_F(ServerTest, UnsignedRequestsAreRefused) {
  for (const char* path : {"/health", "/api/v1/sessions", "/no/such/route"}) {
    auto w = serve(makeRequest("GET", path));
    EXPECT_EQ(w.status, 401) << path;
    EXPECT_EQ(w.body, "{\"error\":\"device not paired or revoked\"}\n") << path;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
  }
}

TEST_F(ServerTest, ConsoleGateRefusesAnythingButLocalRequests) {
  const std::string token = srv_->LocalToken();
  ASSERT_EQ(token.size(), 64u);
  ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct Case {
    const char* name;
    std::string method, path, remote, host;
    std::vector<std::pair<std::string, std::string>> headers;
    bool tunnel;
    int status;
    std::string error;  // "" for a reply that is not a refusal
  };
  std::string tokenQuery = "?token=" + token;
  std::vector<Case> cases = {
      {"lan peer", "GET", "/local/state", "192.168.1.9:5000", "127.0.0.1:7890", {}, false, 403,
       "local loopback only"},
      {"foreign host", "GET", "/local/state", "127.0.0.1:5000", "evil.example:7890",
       {{"X-Quorvane-Local-Token", token}}, false, 403, "local loopback only"},
      {"forwarded", "GET", "/local/state", "127.0.0.1:5000", "localhost:7890",
       {{"X-Forwarded-For", "127.0.0.1"}, {"X-Quorvane-Local-Token", token}}, false, 403,
       "local loopback only"},
      {"marker host", "GET", "/local/state", "127.0.0.1:5000", std::string(httpx::kRelayMarkerHost), {}, false, 403,
       "local loopback only"},
      {"tunnel mark", "GET", "/local/state", "127.0.0.1:5000", "localhost",
       {{"X-Quorvane-Local-Token", token}}, true, 403, "local loopback only"},
      {"null origin", "GET", "/local/state", "127.0.0.1:5000", "localhost",
       {{"Origin", "null"}, {"X-Quorvane-Local-Token", token}}, false, 403, "local loopback only"},
      {"127.0.0.2 host", "GET", "/local/state", "127.0.0.2:5000", "127.0.0.2", {}, false, 403,
       "local loopback only"},
      {"options local", "OPTIONS", "/local/state", "127.0.0.1:5000", "localhost:7890", {}, false,
       204, ""},
      {"cross site", "GET", "/local/state", "127.0.0.1:5000", "LOCALHOST",
       {{"Sec-Fetch-Site", "CROSS-SITE"}, {"X-Quorvane-Local-Token", token}}, false, 403,
       "cross-site request blocked"},
      {"no token", "GET", "/local/state", "127.0.0.1:5000", "[::1]:7890", {}, false, 403,
       "missing or invalid local session token"},
      {"query token not allowed", "POST", "/local/pair/refresh" + tokenQuery, "127.0.0.1:5000",
       "localhost", {}, false, 403, "missing or invalid local session token"},
      {"header beats query", "GET", "/local/events" + tokenQuery, "127.0.0.1:5000", "localhost",
       {{"X-Quorvane-Local-Token", std::string(64, '0')}}, false, 403,
       "missing or invalid local session token"},
      {"query token on stream", "GET", "/local/sessions/s_1/stream" + tokenQuery, "127.0.0.1:5000",
       "localhost", {}, false, 200, ""},
      {"token with blanks", "GET", "/local/state", "[::1]:5000", "",
       {{"X-Quorvane-Local-Token", "  " + token + " "}, {"Origin", "http://localhost:5173"}},
       false, 200, ""},
      {"window show needs no token", "POST", "/local/window/show", "127.0.0.1:5000", "localhost",
       {}, false, 200, ""},
      {"real ip", "GET", "/local/state", "127.0.0.1:5000", "localhost",
       {{"X-Real-IP", "127.0.0.1"}, {"X-Quorvane-Local-Token", token}}, false, 403,
       "local loopback only"},
      {"forwarded header", "GET", "/local/state", "127.0.0.1:5000", "localhost",
       {{"Forwarded", "for=127.0.0.1"}, {"X-Quorvane-Local-Token", token}}, false, 403,
       "local loopback only"},
      {"second forwarding line", "GET", "/local/state", "127.0.0.1:5000", "localhost",
       {{"X-Forwarded-For", ""}, {"X-Forwarded-For", "10.0.0.1"},
        {"X-Quorvane-Local-Token", token}},
       false, 403, "local loopback only"},
      {"marker host in capitals", "GET", "/local/state", "127.0.0.1:5000",
       "RELAY-TUNNEL.QUORVANE.INTERNAL", {{"X-Quorvane-Local-Token", token}}, false, 403,
       "local loopback only"},
  };
  for (const auto& c : cases) {
    auto r = makeRequest(c.method, c.path, c.remote, c.host);
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    if (c.tunnel) {
      r.conn = std::make_shared<httpx::ConnInfo>(
          httpx::ConnInfo{c.remote, "", {{std::string(httpx::kTunnelAttribute), "1"}}});
    }
    auto w = serve(std::move(r));
    EXPECT_EQ(w.status, c.status) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(w.body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
    }
    // Console replies never carry the device API's cross-origin headers.
    EXPECT_FALSE(w.headers.Has("Access-Control-Allow-Origin")) << c.name;
  }
}

TEST_F(ServerTest, NearConsolePathsGoToTheDeviceAPI) {
  for (const char* path : {"/local", "/ui/", "/UI"}) {
    auto w = serve(makeRequest("GET", path, "127.0.0.1:1", "localhost"));
    EXPECT_EQ(w.status, 401) << path;
  }
}

TEST_F(ServerTest, ClientAddressComesFromForwardingHeadersOnlyOverTheTunnel) {
  struct Case {
    const char* name;
    bool tunnel;
    std::string host;
    std::string realIP, forwarded;
    std::string want;
  };
  std::vector<Case> cases = {
      {"lan ignores headers", false, std::string(httpx::kRelayMarkerHost), "10.1.1.1", "", "203.0.113.7"},
      {"tunnel real ip", true, std::string(httpx::kRelayMarkerHost), " 10.1.1.1 ", "10.2.2.2", "10.1.1.1"},
      {"tunnel marker any case", true, "RELAY-TUNNEL.QUORVANE.INTERNAL", "10.1.1.1", "", "10.1.1.1"},
      {"tunnel other host", true, "example.com", "10.1.1.1", "", "203.0.113.7"},
      {"forwarded last", true, std::string(httpx::kRelayMarkerHost), "", "10.0.0.1, 10.0.0.2", "10.0.0.2"},
      {"forwarded skips junk", true, std::string(httpx::kRelayMarkerHost), "junk", "10.0.0.1, junk", "10.0.0.1"},
      {"forwarded none", true, std::string(httpx::kRelayMarkerHost), "", "a, b", "203.0.113.7"},
      {"v4 mapped canonical", true, std::string(httpx::kRelayMarkerHost), "::ffff:10.9.9.9", "", "10.9.9.9"},
  };
  for (const auto& c : cases) {
    auto r = makeRequest("GET", "/health", "203.0.113.7:4000", c.host);
    if (c.tunnel) {
      r.conn = std::make_shared<httpx::ConnInfo>(
          httpx::ConnInfo{r.remoteAddr, "", {{std::string(httpx::kTunnelAttribute), "1"}}});
    }
    if (!c.realIP.empty()) r.header.Set("X-Real-IP", c.realIP);
    if (!c.forwarded.empty()) r.header.Set("X-Forwarded-For", c.forwarded);
    EXPECT_EQ(clientIP(r), c.want) << c.name;
  }
  auto bare = makeRequest("GET", "/health", "not-an-address");
  EXPECT_EQ(clientIP(bare), "not-an-address");
}

TEST_F(ServerTest, AllowedDirectoriesKeepOtherLaunchKeys) {
  std::string launch = dir_ + "/launch.json";
  ASSERT_TRUE(base::WriteFileInPlace(launch, R"({"listenPort": 9000, "extra": {"k": 1}})"));
  ServerConfig withLaunchFile = config();
  withLaunchFile.launchFile = launch;
  withLaunchFile.relay.nodeID = "node-1";
  srv_ = Server::New(std::move(withLaunchFile));
  EXPECT_FALSE(srv_->settingsForTest().addAllowedDir("/work/a"));
  EXPECT_TRUE(srv_->settingsForTest().addAllowedDir("/work/A"));  // names are case-sensitive here
  EXPECT_TRUE(srv_->settingsForTest().removeAllowedDir("/work/a"));
  EXPECT_THAT(srv_->settingsForTest().allowedDirs(), ::testing::ElementsAre("/work/b", "/work/A"));
  auto doc = base::ParseJson(*base::ReadFile(launch));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["listenPort"], 9000);
  EXPECT_EQ((*doc)["extra"]["k"], 1);
  EXPECT_EQ((*doc)["allowDir"], "/work/b,/work/A");
  EXPECT_EQ((*doc)["node"], "node-1");
  EXPECT_TRUE(srv_->settingsForTest().removeAllowedDir("/work/b"));
  EXPECT_FALSE(srv_->settingsForTest().removeAllowedDir("/work/A"));  // the last one stays
  EXPECT_FALSE(srv_->settingsForTest().removeAllowedDir("/elsewhere"));
  EXPECT_THAT(srv_->settingsForTest().allowedDirs(), ::testing::ElementsAre("/work/A"));
}

TEST(PairLinkTest, LinkFormsAndQuery) {
  const testing::TempDir tmp("qv-pairlink");
  std::string dir = tmp.path();
  ASSERT_TRUE(base::MakeDirs(dir));
  auto auth = security::NewAuthManager(dir);
  ASSERT_TRUE(auth);
  auto [https, exp] = buildPairURI(**auth, "https://203.0.113.10:8443/r/node-a/", 7890, "My PC");
  EXPECT_THAT(https, ::testing::StartsWith("quorvane-pair://203.0.113.10:8443/r/node-a?code="));
  EXPECT_THAT(https, ::testing::EndsWith("&tls=1"));
  EXPECT_THAT(https, ::testing::HasSubstr("&name=My+PC&pub="));
  EXPECT_GT(exp, base::Now());
  auto [http, exp2] = buildPairURI(**auth, "http://203.0.113.10:8443/r/node-a", 7890, "x");
  EXPECT_THAT(http, ::testing::EndsWith("&tls=0"));
  auto [lan, exp3] = buildPairURI(**auth, "bare-word", 7891, "x");
  EXPECT_THAT(lan, ::testing::MatchesRegex("quorvane-pair://[0-9.]+:7891\\?code=[0-9a-f]{32}&name=x&pub=[A-Za-z0-9_-]{43}&tls=0"));
  std::string printed = formatPairURI(lan, exp3);
  EXPECT_THAT(printed, ::testing::StartsWith("  [一次性配对链接 - 有效期至 "));
  EXPECT_THAT(printed, ::testing::HasSubstr(" - 按回车可刷新]\n  quorvane-pair://"));
  EXPECT_THAT(printed, ::testing::EndsWith("\n" + std::string(46, '=') + "\n"));
}

TEST(LanAddressTest, PrefersHomeNetworksAndSkipsVirtualInterfaces) {
  auto nif = [](std::string name, std::vector<std::string> addrs, bool up = true, bool lo = false) {
    platform::NetInterface n;
    n.name = std::move(name);
    n.up = up;
    n.loopback = lo;
    for (const auto& a : addrs) n.addrs.push_back(*platform::ParseIP(a));
    return n;
  };
  struct Case {
    const char* name;
    std::vector<platform::NetInterface> ifs;
    std::string want;
  };
  std::vector<Case> cases = {
      {"home first", {nif("eth0", {"10.0.0.5"}), nif("wlan0", {"192.168.1.5"})}, "192.168.1.5"},
      {"private fallback", {nif("eth0", {"172.20.0.2", "10.0.0.5"})}, "172.20.0.2"},
      {"vEthernet skipped", {nif("vEthernet (WSL)", {"192.168.50.1"}), nif("eth0", {"10.1.1.1"})},
       "10.1.1.1"},
      {"cgnat only", {nif("eth0", {"100.64.1.1"})}, "127.0.0.1"},
      {"benchmark and link-local", {nif("eth0", {"198.18.0.1", "169.254.1.1", "172.32.0.1"})},
       "127.0.0.1"},
      {"down and loopback", {nif("eth0", {"192.168.1.5"}, false), nif("lo", {"127.0.0.1"}, true, true)},
       "127.0.0.1"},
      {"ipv6 ignored, mapped counts", {nif("eth0", {"fe80::1", "::ffff:192.168.7.7"})}, "192.168.7.7"},
      {"docker and tun skipped", {nif("docker0", {"192.168.9.1"}), nif("utun3", {"192.168.8.1"})},
       "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectLanIPFrom(c.ifs), c.want) << c.name;
}

}  // namespace
}  // namespace quorvane::server
