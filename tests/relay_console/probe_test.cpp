// The relay probe against the Go test relay: every outcome code from the variants of its
// management endpoints (/_test/management), a real bridge node attached by the tunnel manager
// for the node list, and what the relay saw of the secret.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/timing.h"
#include "httpx/conn.h"
#include "relayclient/manager.h"
#include "server/relay/relay_probe.h"
#include "test_relay_testing.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::TestRelay;

constexpr const char* kSecret = "probe-secret-7c2";

class ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestRelay::Options opts;
    opts.secret = kSecret;
    relay_ = TestRelay::Start(opts).release();
    ASSERT_NE(relay_, nullptr);
    // A node attached through the real tunnel, so the node list has something to list.
    node_ = new relayclient::Manager([](httpx::ResponseWriter& w, httpx::Request&) {
      w.WriteHeader(204);
    });
    node_->Apply(relay_->URL(), kSecret, "pc-probe");
    ASSERT_TRUE(relay_->WaitTunnel("pc-probe", true));
  }
  static void TearDownTestSuite() {
    delete node_;
    if (relay_) relay_->Stop(SIGTERM);
    delete relay_;
  }
  void SetUp() override {
    saved_ = base::Timing();
    Variants("", "");
  }
  void TearDown() override {
    base::SetTiming(saved_);
    Variants("", "");
  }

  // Sets the variants and gives what the management endpoints saw before.
  base::Json Variants(const std::string& health, const std::string& nodes, bool reset = true) {
    auto r = relay_->Get("/_test/management?health=" + health + "&nodes=" + nodes +
                         (reset ? "&reset=1" : ""));
    return base::ParseJson(r.body).value_or(base::Json());
  }
  base::Json Seen() { return base::ParseJson(relay_->Get("/_test/management").body).value(); }

  base::Json Probe(const std::string& url, const std::string& secret = kSecret) {
    return server::probeRelayEndpoint(base::Context::Background(), url, secret);
  }

  static TestRelay* relay_;
  static relayclient::Manager* node_;
  base::TimingTable saved_;
};

TestRelay* ProbeTest::relay_ = nullptr;
relayclient::Manager* ProbeTest::node_ = nullptr;

TEST_F(ProbeTest, AcceptedSecretListsTheNodesAndOnlyTheHeaderCarriesIt) {
  base::Json r = Probe("  " + relay_->URL() + "//  ");
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("ok", "code", "diagnosis", "latencyMs", "version",
                                           "remoteUpdateEnabled", "nodes", "diagnosisText"));
  // The diagnosis's code for the console comes after the fields the result has always had.
  EXPECT_EQ(r["diagnosisText"],
            base::Json({{"text", "连接正常，口令校验通过"}, {"code", "relay.ok"}, {"args", base::Json::object()}}));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["code"], "ok");
  EXPECT_EQ(r["diagnosis"], "连接正常，口令校验通过");
  EXPECT_EQ(r["version"], "v0.9.1-test");
  EXPECT_EQ(r["remoteUpdateEnabled"], true);
  ASSERT_EQ(r["nodes"].size(), 1u);
  EXPECT_EQ(r["nodes"][0]["id"], "pc-probe");
  EXPECT_GE(r["latencyMs"].get<int64_t>(), 0);
  EXPECT_LT(r["latencyMs"].get<int64_t>(), 5000);
  EXPECT_EQ(r.dump().find(kSecret), std::string::npos);

  // The health request carries no secret; the node list only in its header; no query at all.
  base::Json seen = Seen();
  EXPECT_EQ(seen["health"], 1);
  EXPECT_EQ(seen["nodes"], 1);
  EXPECT_EQ(seen["secretHeaders"], base::Json::parse(std::string(R"(["",")") + kSecret + "\"]"));
  EXPECT_EQ(seen["queries"], base::Json::parse(R"(["",""])"));

  // A scheme in capitals is a scheme.
  EXPECT_EQ(Probe("HTTP://" + relay_->addr())["code"], "ok");
}

TEST_F(ProbeTest, EachVariantGivesItsOutcome) {
  struct Case {
    std::string health, nodes, secret;
    bool ok;
    std::string code, diagnosis;
    bool recognised;  // version, remoteUpdateEnabled and nodes present
  } cases[] = {
      {"zk-false", "", kSecret, false, "not_relay", "目标端口不是 Quorvane Relay 服务", false},
      {"zk-missing", "", kSecret, false, "not_relay", "目标端口不是 Quorvane Relay 服务", false},
      {"zk-string", "", kSecret, false, "not_relay", "目标端口不是 Quorvane Relay 服务", false},
      {"status500", "", kSecret, false, "not_relay", "目标端口不是 Quorvane Relay 服务", false},
      {"not-json", "", kSecret, false, "not_relay", "目标端口不是 Quorvane Relay 服务", false},
      {"", "", " \t ", true, "no_secret", "服务在线（未填口令，无法校验 Secret 与查询节点）", true},
      {"", "", "wrong", false, "bad_secret", "口令（Secret）错误，服务器拒绝鉴权 (HTTP 403)", true},
      {"", "403", kSecret, false, "bad_secret", "口令（Secret）错误，服务器拒绝鉴权 (HTTP 403)",
       true},
      {"", "401", kSecret, false, "bad_secret", "口令（Secret）错误，服务器拒绝鉴权 (HTTP 403)",
       true},
      {"", "404", kSecret, true, "legacy_relay",
       "中继在线但版本偏旧（建议更新至 v0.7.0+ 支持节点与状态查询）", true},
      {"", "500", kSecret, true, "ok", "健康检查通过，但节点探测超时", true},
      {"", "redirect", kSecret, true, "ok", "健康检查通过，但节点探测超时", true},
      {"", "no-list", kSecret, true, "ok", "连接正常，口令校验通过", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("health=" + c.health + " nodes=" + c.nodes + " secret=" + c.secret);
    Variants(c.health, c.nodes);
    base::Json r = Probe(relay_->URL(), c.secret);
    EXPECT_EQ(r["ok"], c.ok);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["diagnosis"], c.diagnosis);
    EXPECT_EQ(r["diagnosisText"]["text"], c.diagnosis);
    EXPECT_THAT(r["diagnosisText"].value("code", ""), ::testing::StartsWith("relay."));
    ASSERT_TRUE(r.contains("latencyMs"));
    EXPECT_TRUE(r["latencyMs"].is_number_integer());
    EXPECT_EQ(r.contains("version"), c.recognised);
    EXPECT_EQ(r.contains("nodes"), c.recognised);
    if (c.recognised && c.code != "ok") {
      EXPECT_EQ(r["nodes"], base::Json::array());
    }
  }
  // The redirect was not followed (it would have carried the secret elsewhere).
  Variants("", "redirect");
  Probe(relay_->URL());
  EXPECT_EQ(Seen()["redirected"], 0);
}

TEST_F(ProbeTest, TheHealthDocumentsOddFields) {
  Variants("version-number", "");
  base::Json r = Probe(relay_->URL());
  EXPECT_EQ(r["code"], "ok");
  EXPECT_EQ(r["version"], "");
  Variants("no-update-flag", "");
  EXPECT_EQ(Probe(relay_->URL())["remoteUpdateEnabled"], true);
  Variants("update-off", "");
  EXPECT_EQ(Probe(relay_->URL())["remoteUpdateEnabled"], false);
}

TEST_F(ProbeTest, AddressesThatAreNoRelayAndTimeLimits) {
  struct Case {
    std::string url, code;
  } cases[] = {
      {"", "empty_url"},
      {" / ", "empty_url"},
      {"127.0.0.1:9443", "invalid_url"},
      {"relay.example:9443", "invalid_url"},
      {"ftp://" + relay_->addr(), "invalid_url"},
      {"http://", "invalid_url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::Json r = Probe(c.url);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_FALSE(r.contains("latencyMs"));
  }
  EXPECT_EQ(Probe("")["diagnosis"], "中继地址不能为空");
  EXPECT_EQ(Probe("x")["diagnosis"], "地址格式错误，需以 http:// 或 https:// 开头");

  // A port where nothing listens.
  auto l = httpx::ListenTCP("127.0.0.1", 0, httpx::IPFamily::kIPv4);
  ASSERT_TRUE(l);
  const int port = (*l)->Port();
  (*l)->Close();
  base::Json refused = Probe("http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(refused["code"], "unreachable");
  EXPECT_EQ(refused["diagnosis"], "无法连接中继（请检查 IP、端口与云服务器防火墙）");
  EXPECT_FALSE(refused.contains("latencyMs"));

  // A relay that never answers, within the shrunk limit per request.
  base::TimingTable t = saved_;
  t.relayProbeTimeout = 300ms;
  base::SetTiming(t);
  Variants("hang", "");
  auto started = std::chrono::steady_clock::now();
  base::Json silent = Probe(relay_->URL());
  EXPECT_EQ(silent["code"], "unreachable");
  EXPECT_FALSE(silent.contains("latencyMs"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  Variants("", "hang");
  base::Json noNodes = Probe(relay_->URL());
  EXPECT_EQ(noNodes["ok"], true);
  EXPECT_EQ(noNodes["code"], "ok");
  EXPECT_EQ(noNodes["diagnosis"], "健康检查通过，但节点探测超时");
  EXPECT_EQ(noNodes["nodes"], base::Json::array());
  EXPECT_TRUE(noNodes.contains("latencyMs"));
}

}  // namespace
}  // namespace quorvane
