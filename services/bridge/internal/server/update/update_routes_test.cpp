// The console's update rows against a loopback release host and a loopback stand-in relay; the
// bridge update's self-update and re-exec are replaced by test hooks.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/sources.h"
#include "httpx/conn.h"
#include "httpx/server.h"
#include "server/server.h"
#include "server/testing/session_testing.h"
#include "testing/wait.h"
#include "server/settings/settings.h"
#include "server/update/update_routes.h"
#include "store/relay_store.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using sessiontest::Recorder;
using sessiontest::StringBody;

// A loopback HTTP peer answering each path with a fixed reply and recording what it got.
class Peer {
 public:
  struct Reply {
    Reply(int status = 200, std::string body = "", std::string location = "")
        : status(status), body(std::move(body)), location(std::move(location)) {}
    int status;
    std::string body;
    std::string location;  // a Location header when set
  };
  struct Got {
    std::string method, path, secret, body;
  };
  Peer() : http_([this](httpx::ResponseWriter& w, httpx::Request& r) { serve(w, r); }) {
    listener_ = std::move(*httpx::ListenTCP("127.0.0.1", 0));
    thread_ = std::thread([this] { (void)http_.Serve(*listener_); });
  }
  ~Peer() {
    http_.Shutdown();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(listener_->Port()); }
  void Set(const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(r);
  }
  std::vector<Got> Requests() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  void serve(httpx::ResponseWriter& w, httpx::Request& r) {
    std::string body = r.ReadBody(1 << 20).value_or("");
    Reply reply{404, "<html>not found</html>"};
    {
      std::lock_guard lock(mu_);
      got_.push_back({r.method, r.path, r.header.Get("X-Relay-Secret"), body});
      if (auto it = replies_.find(r.path); it != replies_.end()) reply = it->second;
    }
    if (!reply.location.empty()) w.Header().Set("Location", reply.location);
    w.WriteHeader(reply.status);
    (void)w.Write(reply.body);
  }

  std::mutex mu_;  // guards the two members below
  std::map<std::string, Reply> replies_;
  std::vector<Got> got_;
  httpx::Server http_;
  std::unique_ptr<httpx::Listener> listener_;
  std::thread thread_;
};

class UpdateRoutesTest : public sessiontest::SessionsFixture {
 protected:
  void SetUp() override {
    SessionsFixture::SetUp();
    base::SourcesTable t;
    t.githubWeb = origin_.URL();
    t.githubApi = origin_.URL() + "/api";
    t.releaseRepo = "owner/bridge";
    base::SetSources(t);
    origin_.Set("/api/repos/owner/bridge/releases/latest",
                {200, R"({"tag_name":"v0.13.0","body":" notes ","assets":[]})"});
  }
  void TearDown() override {
    base::SetSources(base::SourcesTable{});
    SessionsFixture::TearDown();
  }
  struct Answer {
    int status;
    base::Json json;
  };
  Answer Local(const std::string& method, const std::string& target, const std::string& body = "") {
    return LocalOn(*srv_, method, target, body);
  }
  static Answer LocalOn(Server& srv, const std::string& method, const std::string& target,
                        const std::string& body) {
    httpx::Request r = sessiontest::BareRequest(method, target, "127.0.0.1:7890", "127.0.0.1:5000");
    r.header.Set("X-Quorvane-Local-Token", srv.LocalToken());
    r.contentLength = static_cast<int64_t>(body.size());
    r.SetBody(std::make_shared<StringBody>(body));
    Recorder w;
    srv.ServeHTTP(w, r);
    return {w.Status(), base::ParseJson(w.Body()).value_or(base::Json(w.Body()))};
  }

  Peer origin_;
  Peer relay_;
};

TEST_F(UpdateRoutesTest, CheckReportsTheReleaseAndTheRelaysHealth) {
  struct Case {
    const char* name;
    bool relay;
    Peer::Reply health;
    std::string wantVersion;
    bool wantRemote;
  } cases[] = {
      {"no relay", false, {}, "", true},
      {"relay reports", true, {200, R"({"version":"v0.7.1","remoteUpdateEnabled":false})"}, "v0.7.1", false},
      {"switch absent", true, {200, R"({"version":"v0.7.1"})"}, "v0.7.1", true},
      {"html 404", true, {404, "<html>nope</html>"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv_->settingsForTest().setRelayTarget(c.relay ? relay_.URL() + "/" : "", "s");
    relay_.Set("/_relay/health", c.health);
    auto a = Local("GET", "/local/update/check");
    ASSERT_EQ(a.status, 200) << a.json.dump();
    EXPECT_EQ(a.json["current"], srv_->VersionForTest());
    EXPECT_EQ(a.json["latest"], "v0.13.0");
    EXPECT_EQ(a.json["bridgeLatest"], "v0.13.0");
    EXPECT_EQ(a.json["hasUpdate"], true);
    EXPECT_EQ(a.json["notes"], "notes");
    EXPECT_EQ(a.json["relayEnabled"], c.relay);
    EXPECT_EQ(a.json["relayVersion"], c.wantVersion);
    EXPECT_EQ(a.json["relayRemoteUpdateEnabled"], c.wantRemote);
    EXPECT_EQ(a.json.size(), 10u);
  }
  // The health request carries no secret.
  for (const auto& g : relay_.Requests()) EXPECT_EQ(g.secret, "");
  auto bad = Local("GET", "/local/update/check?ghProxy=http%3A%2F%2Fmirror.example");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.json["error"], "加速代理地址无效：仅允许 https:// 公网域名");
}

TEST_F(UpdateRoutesTest, BridgeUpdateRunsOnceThenRestartsAfterTheBeforeRestartSteps) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::mutex mu;  // guards `order` and `component`
  std::vector<std::string> order;
  std::string component;
  std::promise<void> restarted;
  ServerConfig config = BaseConfig();
  config.host.update = {[&](const base::ContextPtr&, const std::string& comp, const std::string&,
           const std::string& proxy) -> base::Result<std::string> {
         {
           std::lock_guard lock(mu);
           component = comp;
         }
         if (proxy == "fail") return base::Fail("SHA-256 校验失败，已取消覆盖");
         entered.set_value();
         released.wait();
         return std::string("v0.13.0");
       },
       [&] {
         {
           std::lock_guard lock(mu);
           order.push_back("restart");
         }
         restarted.set_value();
       }};
  config.host.beforeRestart = [&] {
    std::lock_guard lock(mu);
    order.push_back("before");
  };
  Rebuild(config);

  // A failure answers 502 and frees the guard.
  auto failed = Local("POST", "/local/update/bridge", R"({"ghProxy":"fail"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.json["error"], "SHA-256 校验失败，已取消覆盖");
  EXPECT_EQ(component, "quorvane-bridge");

  config.host.updatePrefix = "Quorvane";
  Rebuild(config);
  std::future<Answer> first = std::async(std::launch::async, [&] {
    return Local("POST", "/local/update/bridge", R"({"ghProxy":""})");
  });
  entered.get_future().wait();
  auto second = Local("POST", "/local/update/bridge", "{}");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json["error"], "已有更新正在进行");
  release.set_value();
  Answer a = first.get();
  ASSERT_EQ(a.status, 200) << a.json.dump();
  EXPECT_EQ(a.json["ok"], true);
  EXPECT_EQ(a.json["version"], "v0.13.0");
  EXPECT_EQ(a.json["message"], "Bridge 已强制覆盖更新至 v0.13.0，正在自动重启...");
  EXPECT_EQ(component, "Quorvane");
  ASSERT_EQ(restarted.get_future().wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"before", "restart"}));
  }
  // The guard is held until the restart task is done with it.
  ASSERT_TRUE(testing::Eventually("the update guard to be let go (a 502 again)", [&] {
    return Local("POST", "/local/update/bridge", R"({"ghProxy":"fail"})").status == 502;
  }));
}

// The restart task runs on the server's task group and waits on the server's clock: the restart
// comes once that clock has moved on by the pause, and a shutdown during the pause ends the
// task at once, with neither the before-restart steps nor the restart.
TEST_F(UpdateRoutesTest, RestartWaitsOnTheServersClockAndAShutdownDuringThePauseCancelsIt) {
  for (bool shutDown : {false, true}) {
    SCOPED_TRACE(shutDown ? "shutdown during the pause" : "the clock moves on");
    auto clock = std::make_shared<base::TestClock>();
    std::atomic<int> before{0}, restarts{0};
    ServerConfig config = BaseConfig();
    config.store = nullptr;
    config.clock = clock;
    config.host.beforeRestart = [&] { ++before; };
    config.host.update = {
        [](auto&&...) -> base::Result<std::string> { return std::string("v0.13.0"); },
        [&] { ++restarts; }};
    auto srv = Server::New(std::move(config));
    Answer a = LocalOn(*srv, "POST", "/local/update/bridge", "{}");
    ASSERT_EQ(a.status, 200) << a.json.dump();
    ASSERT_TRUE(clock->WaitForSleepers(1, 20s)) << "the restart task's pause on the clock";
    EXPECT_EQ(srv->runningTasksForTest(), 1u);
    EXPECT_EQ(before.load(), 0);
    EXPECT_EQ(restarts.load(), 0);
    if (shutDown) {
      srv->Shutdown();
      EXPECT_EQ(srv->runningTasksForTest(), 0u);
      EXPECT_EQ(before.load(), 0);
      EXPECT_EQ(restarts.load(), 0);
    } else {
      clock->Advance(base::Timing().restartDelay);
      ASSERT_TRUE(quorvane::testing::Eventually(
          "the restart after the clock moved on", [&] { return restarts.load() == 1; }, 20s));
      EXPECT_EQ(before.load(), 1);
      ASSERT_TRUE(quorvane::testing::Eventually(
          "the restart task's end", [&] { return srv->runningTasksForTest() == 0; }, 20s));
    }
  }
}

TEST_F(UpdateRoutesTest, BridgeUpdateWithABadPrefixDownloadsNothing) {
  auto a = Local("POST", "/local/update/bridge", R"({"ghProxy":"https://127.1/"})");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json["error"], "加速代理地址不允许指向本机或内网 IP");
  EXPECT_TRUE(origin_.Requests().empty());
}

TEST_F(UpdateRoutesTest, RelayUpdateSendsTheSecretToTheRelayOnly) {
  // No relay at all, or an unknown id without one.
  auto none = Local("POST", "/local/update/relay", R"({"id":"rly_unknown"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json["error"], "未指定可用的云端 Relay");

  srv_->settingsForTest().setRelayTarget(relay_.URL(), " top-secret ");
  Peer elsewhere;
  // The bridge's own refusal comes with its code; the relay's own text as it came, without one.
  const base::Json failed{{"error", "中继更新失败，请确认服务器已升级至 Quorvane Relay v0.6.0+"},
                          {"code", "update.relayUpdateFailed"},
                          {"args", base::Json::object()}};
  struct Case {
    const char* name;
    Peer::Reply reply;
    int wantStatus;
    base::Json want;
  } cases[] = {
      {"ok", {200, R"({"ok":true,"version":"v0.7.2"})"}, 200, {{"ok", true}, {"version", "v0.7.2"}}},
      {"ok, not json", {200, "done"}, 200, nullptr},
      {"error text", {500, R"({"error":"升级脚本失败"})"}, 502, {{"error", "升级脚本失败"}}},
      {"empty error", {500, R"({"error":""})"}, 502,
       failed},
      {"html", {500, "<html>oops</html>"}, 502,
       failed},
      {"redirect", {307, "", elsewhere.URL() + "/_relay/update"}, 502,
       failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.Set("/_relay/update", c.reply);
    // An unknown id keeps the relay target.
    auto a = Local("POST", "/local/update/relay", R"({"id":"rly_unknown","ghProxy":" https://m.example "})");
    EXPECT_EQ(a.status, c.wantStatus);
    EXPECT_EQ(a.json, c.want);
  }
  for (const auto& g : relay_.Requests()) {
    EXPECT_EQ(g.method, "POST");
    EXPECT_EQ(g.secret, "top-secret");
    EXPECT_EQ(g.body, R"({"ghProxy":" https://m.example "})");
  }
  EXPECT_TRUE(elsewhere.Requests().empty());

  // A stopped relay: the connection failure.
  srv_->settingsForTest().setRelayTarget("http://127.0.0.1:1", "x");
  auto down = Local("POST", "/local/update/relay", "{}");
  EXPECT_EQ(down.status, 502);
  EXPECT_TRUE(down.json["error"].get<std::string>().starts_with("连接中继失败: ")) << down.json.dump();
  EXPECT_EQ(down.json["code"], "update.relayConnectFailed");
  EXPECT_TRUE(down.json["args"]["cause"].is_string()) << down.json.dump();
}

}  // namespace
}  // namespace quorvane::server
