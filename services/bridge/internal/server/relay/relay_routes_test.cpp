// The console's relay profiles against a real profile store in a temporary folder and a real
// tunnel manager whose relay is a stand-in on a loopback port that records each upgrade request
// (node and secret) and notices when the bridge hangs up; and the device's list of profiles.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "httpx/conn.h"
#include "relayclient/manager.h"
#include "server/pairing/pairing.h"
#include "server/relay/relay_state.h"
#include "server/testing/session_testing.h"
#include "server/settings/settings.h"
#include "store/relay_store.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::Eventually;
using sessiontest::Recorder;
using sessiontest::StringBody;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Accepts upgrade requests and never answers them: each stays open until the bridge hangs up.
class StandInRelay {
 public:
  struct Upgrade {
    std::string node;    // the query value of "node", as sent
    std::string secret;  // the X-Relay-Secret header
    bool open = true;    // false once the bridge hung up
  };

  StandInRelay() {
    auto l = httpx::ListenTCP("127.0.0.1", 0, httpx::IPFamily::kIPv4);
    if (!l) {
      ADD_FAILURE() << l.error().Message();
      return;
    }
    listener_ = std::move(*l);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~StandInRelay() {
    if (!listener_) return;
    listener_->Close();
    accepter_.join();
    std::vector<std::thread> handlers;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->Close();
      handlers.swap(handlers_);
    }
    for (auto& t : handlers) t.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(listener_->Port()); }

  std::vector<Upgrade> Upgrades() const {
    std::lock_guard lock(mu_);
    return upgrades_;
  }
  // Waits until the upgrades seen satisfy `pred`.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(upgrades_); });
  }
  // The upgrades still open.
  static std::vector<Upgrade> Open(const std::vector<Upgrade>& all) {
    std::vector<Upgrade> out;
    for (const auto& u : all) {
      if (u.open) out.push_back(u);
    }
    return out;
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      std::shared_ptr<httpx::Conn> conn = std::move(*c);
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      handlers_.emplace_back([this, conn] { serve(*conn); });
    }
  }

  void serve(httpx::Conn& c) {
    c.SetReadDeadline(base::SteadyClock::now() + 60s);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = c.Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      got.append(buf, *n);
    }
    Upgrade u;
    if (auto at = got.find("?node="); at != std::string::npos) {
      u.node = got.substr(at + 6, got.find(' ', at) - at - 6);
    }
    if (auto at = got.find("X-Relay-Secret: "); at != std::string::npos) {
      u.secret = got.substr(at + 16, got.find("\r\n", at) - at - 16);
    }
    size_t index;
    {
      std::lock_guard lock(mu_);
      index = upgrades_.size();
      upgrades_.push_back(u);
    }
    cv_.notify_all();
    for (;;) {
      auto n = c.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    {
      std::lock_guard lock(mu_);
      upgrades_[index].open = false;
    }
    cv_.notify_all();
  }

  std::unique_ptr<httpx::Listener> listener_;
  std::thread accepter_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<std::shared_ptr<httpx::Conn>> conns_;
  std::vector<std::thread> handlers_;
  std::vector<Upgrade> upgrades_;
};

class RelayRoutesTest : public sessiontest::SessionsFixture {
 protected:
  void SetUp() override {
    SessionsFixture::SetUp();
    launch_ = dir_ + "/data/launch.json";
    relays_ = store::RelayStore::Open(dir_ + "/data/relays.json");
  }
  void TearDown() override {
    mgr_.reset();  // stops the tunnel before the relay goes
    relay_.reset();
    SessionsFixture::TearDown();
  }
  // The server anew with the relay wired: the profile store, the tunnel, the launch file.
  void Wire() {
    ServerConfig config = BaseConfig();
    config.launchFile = launch_;
    config.relay.nodeID = "wired-node";
    config.relay.ownNodeID = "own-node";
    config.relay.profiles = relays_;
    config.relay.tunnel = [this](httpx::Handler handler) {
      mgr_ = std::make_shared<relayclient::Manager>(std::move(handler));
      return mgr_;
    };
    Rebuild(std::move(config));
  }

  struct Answer {
    int status;
    base::Json json;
  };
  Answer LocalRaw(const std::string& method, const std::string& target, const std::string& body) {
    httpx::Request r = sessiontest::BareRequest(method, target, "127.0.0.1:7890", "127.0.0.1:5000");
    r.header.Set("X-Quorvane-Local-Token", srv_->LocalToken());
    r.contentLength = static_cast<int64_t>(body.size());
    r.SetBody(std::make_shared<StringBody>(body));
    Recorder w;
    srv_->ServeHTTP(w, r);
    return {w.Status(), base::ParseJson(w.Body()).value_or(base::Json(w.Body()))};
  }
  Answer Local(const std::string& method, const std::string& target, const base::Json& body) {
    return LocalRaw(method, target, base::EncodeJson(body));
  }
  std::string Save(base::Json profile) {
    auto a = Local("POST", "/local/relays", profile);
    EXPECT_EQ(a.status, 200) << a.json.dump();
    return a.json.value("id", "");
  }
  base::Json LaunchFile() {
    auto text = base::ReadFile(launch_);
    return text ? base::ParseJson(*text).value_or(base::Json()) : base::Json();
  }

  std::string launch_;
  std::shared_ptr<store::RelayStore> relays_;
  std::unique_ptr<StandInRelay> relay_ = std::make_unique<StandInRelay>();
  std::shared_ptr<relayclient::Manager> mgr_;
};

TEST_F(RelayRoutesTest, TheListNeverCarriesTheSecretAndSavingActivatesNothing) {
  Wire();
  const std::string id = Save({{"name", " Shanghai "},
                               {"url", "  " + relay_->URL() + "//  "},
                               {"secret", " s3cret "},
                               {"sshHost", "relay.example"},
                               {"sshPort", 70000}});
  EXPECT_THAT(id, MatchesRegex("rly_[0-9a-f]{8}"));
  // An id the store does not hold is a new profile under a fresh id, not made active.
  const std::string other = Save({{"id", "rly_00000000"}, {"url", "https://b.example"}});
  EXPECT_NE(other, "rly_00000000");

  auto list = LocalRaw("GET", "/local/relays", "");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> keys;
  for (auto it = list.json.begin(); it != list.json.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("activeId", "tunnel", "items"));
  EXPECT_EQ(list.json["activeId"], "");
  EXPECT_EQ(list.json["tunnel"], base::Json::parse(R"({"connected":false})"));
  ASSERT_EQ(list.json["items"].size(), 2u);
  base::Json first = list.json["items"][0];
  keys.clear();
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "name", "url", "nodeId", "hasSecret", "ghProxy", "sshHost",
                                "sshPort", "sshUser", "sshKeyPath"));
  EXPECT_EQ(first["url"], relay_->URL());
  EXPECT_EQ(first["name"], "Shanghai");
  EXPECT_EQ(first["hasSecret"], true);
  EXPECT_EQ(first["sshPort"], 0);  // out of range
  EXPECT_EQ(list.json["items"][1]["hasSecret"], false);
  EXPECT_EQ(list.json["items"][1]["name"], "https://b.example");  // a blank name is the URL
  EXPECT_EQ(list.json.dump().find("s3cret"), std::string::npos);

  // The device reads the records as stored, secrets included, sealed.
  auto device = Call("GET", "/api/v1/relays");
  ASSERT_EQ(device.status, 200);
  EXPECT_NE(device.raw.find("\"c\""), std::string::npos);  // an envelope
  EXPECT_EQ(device.raw.find("s3cret"), std::string::npos);
  EXPECT_EQ(device.json["activeId"], "");
  ASSERT_EQ(device.json["items"].size(), 2u);
  EXPECT_EQ(device.json["items"][0]["secret"], "s3cret");
  EXPECT_EQ(device.json["items"][0]["sshHost"], "relay.example");
  EXPECT_FALSE(device.json["items"][1].contains("ghProxy"));  // left out when empty

  // Nothing dialled the relay.
  EXPECT_TRUE(relay_->Upgrades().empty());
  EXPECT_FALSE(base::FileExists(launch_));
}

TEST_F(RelayRoutesTest, ActivateEditAndDeleteRetargetTheTunnelAndTheLaunchFile) {
  ASSERT_TRUE(base::WriteFileAtomic(launch_, R"({"listenPort": 8123, "custom": {"k": 1}})", 0600));
  Wire();
  const std::string id = Save({{"url", relay_->URL() + "/"}, {"secret", "first"}});
  auto on = Local("POST", "/local/relays/activate", base::Json{{"id", " " + id + " "}});
  ASSERT_EQ(on.status, 200) << on.json.dump();
  EXPECT_EQ(on.json, base::Json({{"ok", true}, {"activeId", id}}));

  // The profile has no node id: the bridge's own one, not the one start-up wired.
  ASSERT_TRUE(relay_->WaitFor([](auto& u) { return u.size() == 1; }));
  EXPECT_EQ(relay_->Upgrades()[0].node, "own-node");
  EXPECT_EQ(relay_->Upgrades()[0].secret, "first");
  base::Json launch = LaunchFile();
  EXPECT_EQ(launch["relay"], relay_->URL());
  EXPECT_EQ(launch["secret"], "first");
  EXPECT_EQ(launch["node"], "own-node");
  EXPECT_EQ(launch["allowDir"], work_);
  EXPECT_EQ(launch["listenPort"], 8123);
  EXPECT_EQ(launch["custom"], base::Json::parse(R"({"k":1})"));
  EXPECT_EQ(srv_->settingsForTest().relay().url, relay_->URL());
  EXPECT_EQ(srv_->pairing().mode(), "relay");

  // An edit of the active profile with a blank secret re-applies it with the kept secret.
  auto edit = Local("POST", "/local/relays",
                    base::Json{{"id", id}, {"url", relay_->URL()}, {"nodeId", "pc-2"}});
  ASSERT_EQ(edit.status, 200);
  EXPECT_EQ(edit.json["id"], id);
  ASSERT_TRUE(relay_->WaitFor(
      [](auto& u) { return u.size() == 2 && StandInRelay::Open(u).size() == 1; }));
  EXPECT_EQ(relay_->Upgrades()[1].node, "pc-2");
  EXPECT_EQ(relay_->Upgrades()[1].secret, "first");
  EXPECT_EQ(LaunchFile()["node"], "pc-2");

  // An unknown id changes nothing.
  auto unknown = Local("POST", "/local/relays/activate", base::Json{{"id", "rly_deadbeef"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json, base::Json({{"error", "未找到该中继配置"}}));
  EXPECT_EQ(relays_->List().first, id);

  // Deleting another profile leaves the tunnel; deleting the active one stops it.
  const std::string spare = Save({{"url", "https://spare.example"}});
  EXPECT_EQ(Local("DELETE", "/local/relays", base::Json{{"id", spare}}).status, 200);
  EXPECT_EQ(StandInRelay::Open(relay_->Upgrades()).size(), 1u);
  auto gone = Local("DELETE", "/local/relays", base::Json{{"id", id}});
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(gone.json, base::Json({{"ok", true}}));
  ASSERT_TRUE(relay_->WaitFor([](auto& u) { return StandInRelay::Open(u).empty(); }));
  EXPECT_EQ(relay_->Upgrades().size(), 2u);
  launch = LaunchFile();
  EXPECT_EQ(launch["relay"], "");
  EXPECT_EQ(launch["secret"], "");
  EXPECT_EQ(launch["node"], "own-node");
  EXPECT_EQ(launch["listenPort"], 8123);
  EXPECT_EQ(srv_->pairing().mode(), "lan");
  EXPECT_EQ(mgr_->Status(), relayclient::Status{});
  auto list = LocalRaw("GET", "/local/relays", "");
  EXPECT_EQ(list.json["activeId"], "");
  EXPECT_TRUE(list.json["items"].empty());
}

TEST_F(RelayRoutesTest, ActivatingTheEmptyIdGoesBackToLanKeepingTheOwnNodeID) {
  Wire();
  const std::string id = Save({{"url", relay_->URL()}, {"secret", "s"}, {"nodeId", "pc-x"}});
  ASSERT_EQ(Local("POST", "/local/relays/activate", base::Json{{"id", id}}).status, 200);
  ASSERT_TRUE(relay_->WaitFor([](auto& u) { return u.size() == 1; }));
  EXPECT_EQ(relay_->Upgrades()[0].node, "pc-x");
  auto off = LocalRaw("POST", "/local/relays/activate", "not json");  // no id: none
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.json, base::Json({{"ok", true}, {"activeId", ""}}));
  ASSERT_TRUE(relay_->WaitFor([](auto& u) { return StandInRelay::Open(u).empty(); }));
  EXPECT_EQ(LaunchFile()["node"], "own-node");  // not the previous profile's
  EXPECT_EQ(srv_->settingsForTest().relay().nodeID, "own-node");
  EXPECT_EQ(relays_->List().first, "");
}

TEST_F(RelayRoutesTest, RefusalsOfTheProfileRoutes) {
  // Before start-up has wired the store.
  for (const char* method : {"POST", "DELETE"}) {
    auto a = Local(method, "/local/relays", base::Json{{"url", "http://x"}, {"id", "a"}});
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.json, base::Json({{"error", "relay store unavailable"}}));
  }
  EXPECT_EQ(LocalRaw("GET", "/local/relays", "").json,
            base::Json::parse(R"({"activeId":"","tunnel":{"connected":false},"items":[]})"));
  EXPECT_EQ(Call("GET", "/api/v1/relays").json, base::Json::parse(R"({"activeId":"","items":[]})"));

  Wire();
  struct Case {
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"{", 400, "invalid json"},
      {"[1]", 400, "invalid json"},
      {R"({"url":"http://x","sshPort":"22"})", 400, "invalid json"},
      {R"({"url":"   "})", 400, "中继地址不能为空"},
      {R"({"url":" // "})", 400, "中继地址不能为空"},
      {R"({"name":"no url"})", 400, "中继地址不能为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = LocalRaw("POST", "/local/relays", c.body);
    EXPECT_EQ(a.status, c.status);
    base::Json want{{"error", c.error}};
    // The catalogue's refusal comes with its code for the console.
    if (std::string(c.error) == "中继地址不能为空") {
      want["code"] = "relay.urlRequired";
      want["args"] = base::Json::object();
    }
    EXPECT_EQ(a.json, want);
  }
  EXPECT_TRUE(relays_->List().second.empty());
}

TEST_F(RelayRoutesTest, ConcurrentSwitchesLeaveStoreFieldsFileAndTunnelOnOneRelay) {
  Wire();
  std::vector<std::string> ids;
  for (const char* node : {"node-a", "node-b", "node-c"}) {
    ids.push_back(Save({{"url", relay_->URL()}, {"secret", std::string("s-") + node},
                        {"nodeId", node}}));
  }
  // Each round, six switches to different profiles start together; once all have answered,
  // the store, the fields and launch.json must name the same one.
  constexpr int kThreads = 6, kRounds = 12;
  int mismatches = 0;
  auto agree = [&]() noexcept {
    const auto profile = relays_->Get(relays_->List().first);
    const base::Json launch = LaunchFile();
    if (!profile || srv_->settingsForTest().relay().nodeID != profile->NodeID ||
        launch.value("node", "") != profile->NodeID ||
        launch.value("secret", "") != profile->Secret) {
      ++mismatches;
    }
  };
  std::barrier start(kThreads);
  std::barrier done(kThreads, agree);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string& id = ids[(t + i) % ids.size()];
        start.arrive_and_wait();
        const auto a = Local("POST", "/local/relays/activate", base::Json{{"id", id}});
        EXPECT_EQ(a.status, 200);
        done.arrive_and_wait();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, 0);

  const std::string active = relays_->List().first;
  const auto profile = relays_->Get(active);
  ASSERT_TRUE(profile);
  const Settings::Relay r = srv_->settingsForTest().relay();
  EXPECT_EQ(r.nodeID, profile->NodeID);
  EXPECT_EQ(r.secret, profile->Secret);
  const base::Json launch = LaunchFile();
  EXPECT_EQ(launch["node"], profile->NodeID);
  EXPECT_EQ(launch["secret"], profile->Secret);
  // In the end exactly one upgrade is open, the active profile's.
  ASSERT_TRUE(relay_->WaitFor([&](auto& u) {
    auto open = StandInRelay::Open(u);
    return open.size() == 1 && open[0].node == profile->NodeID;
  })) << "open upgrades: " << StandInRelay::Open(relay_->Upgrades()).size();
}

}  // namespace
}  // namespace quorvane::server
