// The console's cached pairing link, the pairing route in process, and the reachability lists.

#include "server/status/health_routes.h"
#include "server/pairing/lan.h"
#include "server/pairing/relay_endpoints.h"
#include "server/testing/reply_recorder_testing.h"
#include "server/testing/session_testing.h"
#include "server/pairing/pairing.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/timing.h"
#include "e2ee/envelope.h"
#include "e2ee/keys.h"
#include "httpx/request.h"
#include "provider/builtin.h"
#include "provider/registry.h"
#include "security/auth_manager.h"
#include "server/events/hub_events.h"
#include "server/pairing/pair_link.h"
#include "server/server.h"
#include "store/relay_store.h"
#include "testing/temp_dir.h"

namespace quorvane::server {
namespace {

using Reply = testutil::ReplyRecorder;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using sessiontest::StringBody;

httpx::Request post(std::string path, std::string body, std::string remote = "192.168.1.9:5000") {
  httpx::Request r;
  r.method = "POST";
  r.path = r.rawPath = r.target = std::move(path);
  r.proto = "HTTP/1.1";
  r.host = "192.168.1.2:7890";
  r.remoteAddr = remote;
  r.conn = std::make_shared<httpx::ConnInfo>(httpx::ConnInfo{remote, "", {}});
  r.ctx = base::Context::Background();
  r.contentLength = static_cast<int64_t>(body.size());
  r.SetBody(std::make_shared<StringBody>(std::move(body)));
  return r;
}

std::string queryValue(const std::string& link, const std::string& key) {
  auto q = link.find('?');
  for (const auto& [k, v] : httpx::ParseQuery(link.substr(q + 1))) {
    if (k == key) return v;
  }
  return "";
}

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    auth_ = *security::NewAuthManager(dir_ + "/data");
    ServerConfig config;
    config.deviceName = "Bench PC";
    config.version = "0.12.24";
    config.allowedDirs = {dir_};
    config.auth = auth_;
    config.registry = provider::NewRegistry(provider::BuiltinProviders());
    config.listenPort = 7891;
    config.pairURI = [this](const std::string& mode, const std::string& relay,
                            const std::string& node, const std::string& code) {
      {
        std::lock_guard lock(callsMu_);
        calls_.push_back(mode + " " + relay + " " + node);
      }
      std::string base = mode == "lan" ? "" : relay + "/r/" + node;
      return pairURIFor(code, auth_->PublicKeyB64(), base, 7891, "Bench PC");
    };
    srv_ = Server::New(std::move(config));
  }

  // A device's pairing body for `link`.
  std::string pairBody(const std::string& link, const std::string& id, const e2ee::PrivateKey& key,
                       const std::string& meta = "{}") {
    const std::string code = queryValue(link, "code");
    auto shared = e2ee::DeriveSharedKey(key, queryValue(link, "pub"), code);
    base::Json body = base::Json::object();
    body["deviceId"] = id;
    body["deviceName"] = "Android Phone";
    body["clientPub"] = e2ee::PublicKeyB64(key);
    body["pairCode"] = code;
    body["proof"] = e2ee::ComputeProof(*shared, "pair:" + id + ":" + code);
    body["meta"] = *base::ParseJson(meta);
    return base::EncodeJson(body);
  }
  Reply serve(httpx::Request r) {
    Reply w;
    srv_->ServeHTTP(w, r);
    return w;
  }

  testing::TempDir tmp_{"qv-pairing"};
  std::string dir_;
  std::shared_ptr<security::AuthManager> auth_;
  std::shared_ptr<Server> srv_;
  std::mutex callsMu_;  // guards calls_
  std::vector<std::string> calls_;
};

TEST_F(PairingTest, CachedLinkIsNeverServedOnceItsCodeIsVoid) {
  const std::string first = srv_->pairing().currentPairURI();
  ASSERT_THAT(first, ::testing::StartsWith("quorvane-pair://"));
  EXPECT_EQ(srv_->pairing().currentPairURI(), first);  // cached while it lasts
  EXPECT_EQ(calls_.size(), 1u);

  // A link printed at the terminal issues a newer code: the cached one is dropped.
  const std::string printed = buildPairURI(*auth_, "", 7891, "Bench PC").first;
  const std::string second = srv_->pairing().currentPairURI();
  EXPECT_NE(second, first);
  EXPECT_NE(second, printed);
  EXPECT_EQ(srv_->pairing().currentPairURI(), second);

  // A pairing uses the code up: the link is not served again either.
  auto key = *e2ee::GenerateKey();
  auto paired = serve(post("/api/v1/pair", pairBody(second, "phone-a", key)));
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string third = srv_->pairing().currentPairURI();
  EXPECT_NE(third, second);
  EXPECT_EQ(calls_.size(), 3u);
}

TEST_F(PairingTest, ConcurrentLookupsShareOneFreshLink) {
  std::vector<std::thread> threads;
  std::mutex mu;  // guards links
  std::set<std::string> links;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      std::string link = srv_->pairing().currentPairURI();
      std::lock_guard lock(mu);
      links.insert(link);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(links.size(), 1u);
  EXPECT_EQ(calls_.size(), 1u);
}

// A surface of its own (the terminal) records the codes it is given.
struct Shown {
  std::mutex mu;  // guards codes
  std::vector<std::string> codes;
  PairCodeShow show() {
    return [this](const std::string& code, base::TimePoint expiry) {
      EXPECT_GT(expiry, base::Now());
      std::lock_guard lock(mu);
      codes.push_back(code);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return codes;
  }
};

TEST_F(PairingTest, EverySurfaceShowsTheOneCodeInForce) {
  Pairing& pairing = srv_->pairing();
  // The terminal shows the code in force, and the console's link carries the same code.
  Shown terminal;
  pairing.showCodesIn(terminal.show());
  ASSERT_EQ(terminal.all().size(), 1u);
  const std::string first = pairing.currentPairURI();
  EXPECT_EQ(queryValue(first, "code"), terminal.all()[0]);
  EXPECT_EQ(pairing.currentPairURI(), first);
  EXPECT_EQ(terminal.all().size(), 1u);  // looking up issues nothing

  // A refresh (the console's button or the terminal's Enter) reaches the other surface, and
  // the code it replaced is refused.
  auto [fresh, exp] = pairing.refreshPairURI("");
  ASSERT_EQ(terminal.all().size(), 2u);
  EXPECT_EQ(queryValue(fresh, "code"), terminal.all()[1]);
  EXPECT_EQ(pairing.currentPairURI(), fresh);
  EXPECT_EQ(pairing.current().expiry, exp);
  auto key = *e2ee::GenerateKey();
  auto refused = serve(post("/api/v1/pair", pairBody(first, "phone-old", key)));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"error\":\"配对码无效\"}\n");

  // A relay switch rebuilds the console's link around the same code: the terminal's link
  // stays good.
  srv_->settingsForTest().setRelayTarget("http://203.0.113.10:19443", "", "node-a");
  pairing.resetForRelayChange("relay");
  const std::string relayLink = pairing.currentPairURI();
  EXPECT_THAT(relayLink, ::testing::StartsWith("quorvane-pair://203.0.113.10:19443/r/node-a?"));
  EXPECT_EQ(queryValue(relayLink, "code"), terminal.all()[1]);
  EXPECT_EQ(terminal.all().size(), 2u);

  // The terminal's code pairs; the code it used up is followed by a new one on both surfaces.
  const std::string printed =
      pairURIFor(terminal.all()[1], auth_->PublicKeyB64(), "", 7891, "Bench PC");
  auto paired = serve(post("/api/v1/pair", pairBody(printed, "phone-t", key)));
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string next = pairing.currentPairURI();
  ASSERT_EQ(terminal.all().size(), 3u);
  EXPECT_EQ(queryValue(next, "code"), terminal.all()[2]);
  EXPECT_NE(terminal.all()[2], terminal.all()[1]);
}

TEST_F(PairingTest, ConcurrentRefreshesLeaveTheNewestCodeShown) {
  Pairing& pairing = srv_->pairing();
  Shown terminal;
  pairing.showCodesIn(terminal.show());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&pairing, i] {
      for (int k = 0; k < 20; ++k) {
        if ((i + k) % 2 == 0) {
          pairing.refreshPairURI(i % 2 == 0 ? "lan" : "");
        } else {
          (void)pairing.currentPairURI();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Whatever the order of the announcements, the last code shown is the one in force, and no
  // code was shown twice.
  const std::vector<std::string> shown = terminal.all();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), queryValue(pairing.currentPairURI(), "code"));
  EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()).size(), shown.size());
}

TEST_F(PairingTest, RefreshPicksTheMode) {
  struct Case {
    std::string relay, asked, want;
  };
  // Each row starts from the mode the previous one stored.
  const Case cases[] = {
      {"", "other", "lan"},
      {"http://203.0.113.10:19443/", "", "lan"},          // the stored mode wins
      {"http://203.0.113.10:19443", "relay", "relay"},
      {"http://203.0.113.10:19443", "other", "relay"},
      {"", "relay", "lan"},                              // no relay URL: LAN, stored as such
      {"http://203.0.113.10:19443", "bogus", "lan"},
  };
  for (const auto& c : cases) {
    srv_->settingsForTest().setRelayTarget(c.relay, "", "node-a");
    calls_.clear();
    auto [link, exp] = srv_->pairing().refreshPairURI(c.asked);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_THAT(calls_[0], ::testing::StartsWith(c.want + " ")) << c.relay << " " << c.asked;
    EXPECT_GT(exp, base::Now());
    if (c.want == "relay") {
      EXPECT_THAT(link, ::testing::StartsWith("quorvane-pair://203.0.113.10:19443/r/node-a?"));
    }
  }
  // Without a builder nothing is issued or cached.
  ServerConfig bareConfig;
  bareConfig.deviceName = "x";
  bareConfig.version = "v";
  bareConfig.allowedDirs = {dir_};
  bareConfig.auth = auth_;
  bareConfig.registry = provider::NewRegistry({});
  auto bare = Server::New(std::move(bareConfig));
  const uint64_t gen = auth_->PairCodeGeneration();
  EXPECT_EQ(bare->pairing().refreshPairURI("lan").first, "");
  EXPECT_EQ(bare->pairing().currentPairURI(), "");
  EXPECT_EQ(auth_->PairCodeGeneration(), gen);
}

TEST_F(PairingTest, PairRouteStoresTheDeviceAndAnnouncesIt) {
  auto [listener, stop] = srv_->busForTest().subscribe();
  const std::string link = srv_->pairing().currentPairURI();
  auto key = *e2ee::GenerateKey();
  auto w = serve(post("/api/v1/pair",
                      pairBody(link, "phone-b", key, R"({"model":"Pixel 8","mac":"aa:bb","adbSerial":"S1"})"),
                      "192.168.1.44:6000"));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, R"({"paired":true,"deviceId":"phone-b","bridgeName":"Bench PC","version":"0.12.24"})"
                    "\n");
  auto devices = auth_->ListDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].Meta.LastIP, "192.168.1.44");
  EXPECT_EQ(devices[0].Meta.MAC, "aa:bb");
  EXPECT_EQ(devices[0].Meta.Model, "Pixel 8");
  EXPECT_EQ(devices[0].Meta.ADBSerial, "");  // never taken from a report

  auto ev = listener->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)->Type, "device_paired");
  EXPECT_EQ((*ev)->SubjectID, "phone-b");
  EXPECT_EQ((*ev)->Title, "Android Phone");
  stop();
}

TEST_F(PairingTest, PairRouteRefusalsCountTowardsTheLockout) {
  const std::string link = srv_->pairing().currentPairURI();
  auto key = *e2ee::GenerateKey();
  std::string good = pairBody(link, "phone-c", key);
  std::string wrongProof = good;
  wrongProof.replace(wrongProof.find("\"proof\":\"") + 9, 4, "AAAA");
  const std::pair<std::string, std::string> cases[] = {
      {"{", R"({"error":"invalid json"})"},
      {R"({"meta":"not an object"})", R"({"error":"invalid json"})"},
      {R"({"pairCode":["x"]})", R"({"error":"invalid json"})"},
      {wrongProof, R"({"error":"密钥校验签名失败"})"},
  };
  for (const auto& [body, want] : cases) {
    auto w = serve(post("/api/v1/pair", body));
    EXPECT_EQ(w.body, want + "\n") << body;
  }
  EXPECT_EQ(serve(post("/api/v1/pair", "[")).status, 400);  // the fifth failure
  auto locked = serve(post("/api/v1/pair", good));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "{\"error\":\"too many failed attempts, try later\"}\n");
  EXPECT_EQ(serve(post("/api/v1/pair", good, "192.168.1.10:1")).status, 200);
}

TEST_F(PairingTest, HealthNamesTheRelayEndpoints) {
  srv_->settingsForTest().setRelayTarget(" http://203.0.113.10:19443/ ", "", " node-a ");
  const std::string key(32, 'k'), aad = "d|1|GET|/health";
  httpx::Request r = post("/health", "");
  r.method = "GET";
  r.SetValue(static_cast<int>(CtxKey::kSharedKey), key);
  r.SetValue(static_cast<int>(CtxKey::kAAD), aad);
  Reply w;
  srv_->routeTableForTest().ServeSigned(w, r);
  ASSERT_EQ(w.status, 200);
  auto plain = e2ee::Decrypt(key, *e2ee::ParseEnvelope(w.body), aad);
  ASSERT_TRUE(plain) << plain.error().Message();
  auto h = *base::ParseJson(*plain);
  EXPECT_EQ(h["defaultWorkdir"], dir_);
  EXPECT_EQ(h["relayEndpoint"], "http://203.0.113.10:19443/r/node-a");
  EXPECT_EQ(h["relayEndpoints"], base::Json::array({"http://203.0.113.10:19443/r/node-a"}));

  // With five stored profiles on other relays: the current endpoint and the first three.
  auto relays = store::RelayStore::Open(dir_ + "/relays.json");
  for (const char* host : {"a", "b", "c", "d", "e"}) {
    store::RelayProfile p;
    p.Name = host;
    p.URL = std::string("https://") + host + ".example";
    relays->Upsert(p);
  }
  EXPECT_THAT(allRelayEndpoints(srv_->settingsForTest(), relays.get()),
              ElementsAre("http://203.0.113.10:19443/r/node-a", "https://a.example/r/node-a",
                          "https://b.example/r/node-a", "https://c.example/r/node-a"));
  std::vector<std::string> keys;
  for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
  keys.erase(std::remove(keys.begin(), keys.end(), "lanEndpoints"), keys.end());
  EXPECT_THAT(keys, ElementsAre("status", "e2ee", "deviceName", "defaultWorkdir", "allowedDirs",
                                "version", "providers", "relayEndpoint", "relayEndpoints"));
}

TEST(Reachability, LanEndpointsPreferHomeNetworks) {
  auto nif = [](std::string name, std::vector<std::string> addrs, bool up = true) {
    platform::NetInterface n;
    n.name = std::move(name);
    n.up = up;
    for (const auto& a : addrs) n.addrs.push_back(*platform::ParseIP(a));
    return n;
  };
  EXPECT_THAT(lanEndpointsFrom({nif("eth0", {"192.168.1.5", "10.0.0.5"}),
                                nif("eth1", {"172.20.0.2", "192.168.56.1"})},
                               7890),
              ElementsAre("http://192.168.1.5:7890", "http://192.168.56.1:7890",
                          "http://10.0.0.5:7890"));
  EXPECT_THAT(lanEndpointsFrom({nif("eth0", {"10.0.0.5", "10.0.0.5", "::ffff:172.16.0.1"}),
                                nif("docker0", {"192.168.9.1"}), nif("wlan0", {"192.168.3.3"}, false),
                                nif("eth2", {"169.254.0.9", "198.19.1.1", "100.64.0.1", "fe80::1"})},
                               8000),
              ElementsAre("http://10.0.0.5:8000", "http://172.16.0.1:8000"));
}

TEST(Reachability, RelayEndpointsFromTheCurrentRelayAndProfiles) {
  std::vector<RelayProfileRef> profiles = {
      {"https://a.example/", ""},    {"https://b.example", " node-b "},
      {"https://c.example", ""},     {"https://d.example", ""},
      {"https://e.example", ""},
  };
  EXPECT_THAT(relayEndpointsFrom(" http://203.0.113.10:19443// ", " node-1 ", profiles),
              ElementsAre("http://203.0.113.10:19443/r/node-1", "https://a.example/r/node-1",
                          "https://b.example/r/node-b", "https://c.example/r/node-1"));
  EXPECT_THAT(relayEndpointsFrom("", "node-1", {{"https://a.example", ""}, {"https://a.example/", "node-1"}, {" ", "x"}}),
              ElementsAre("https://a.example/r/node-1"));
  EXPECT_TRUE(relayEndpointsFrom("", "", {}).empty());
}

}  // namespace
}  // namespace quorvane::server
