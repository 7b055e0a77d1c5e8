// The real program against the Go test relay: the reconnect back-off, a relay that restarts,
// and the relay settings that start-up takes from the profile store.

#include <csignal>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "child_testing.h"
#include "test_relay_testing.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

#ifndef QV_BRIDGE_BINARY
#error "QV_BRIDGE_BINARY must name the program under test"
#endif

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kBaseMs = 200;  // the shrunk back-off base; the limit is shrunk alike (15 s -> 1.5 s)

class BridgeRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path();
    fs::create_directories(home_ + "/work");
  }
  void TearDown() override {
    bridge_.reset();
  }

  std::map<std::string, std::string> env(std::string secret = "") {
    return {{"HOME", home_},          {"XDG_RUNTIME_DIR", home_},
            {"QUORVANE_RELAY_SECRET", secret}, {"GH_PROXY", ""},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  void startBridge(std::vector<std::string> args) {
    std::vector<std::string> argv = {QV_BRIDGE_BINARY, "-headless",    "-port", "0",
                                     "-allow-dir",     home_ + "/work"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto e = env();
    e["QUORVANE_TEST_TIMING"] = "relayBackoffBase=" + std::to_string(kBaseMs) +
                                ",relayBackoffLimit=" + std::to_string(kBaseMs * 15 / 2);
    bridge_ = Child::Start(argv, e);
    ASSERT_TRUE(bridge_);
  }
  std::string log() { return bridge_->Stderr(); }
  TempDir tmp_{"qv-bridge-relay"};  // declared before the program: removed after it has gone
  std::string home_;
  std::unique_ptr<Child> bridge_;
};

TEST_F(BridgeRelay, RefusedUpgradesAreRetriedWithDoublingWaits) {
  TestRelay::Options o;
  o.mode = "reject";
  auto relay = TestRelay::Start(o);
  ASSERT_TRUE(relay);
  startBridge({"-relay", relay->URL(), "-relay-secret", "test-secret", "-node", "n1"});
  ASSERT_TRUE(relay->WaitAttempts(6, 15s)) << log();
  auto attempts = relay->Attempts();
  // 2, 4, 8, 16, 16 s in the real table; a tenth of that here. The program names each wait it
  // chose, in order; the gaps the relay saw are at least those waits. A busy machine can only add
  // to a gap, so its upper bound leaves room for that, and the named waits stay exact.
  const int expected[] = {kBaseMs, 2 * kBaseMs, 4 * kBaseMs, 8 * kBaseMs, 8 * kBaseMs};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    int64_t gap = attempts[i + 1]["atMs"].get<int64_t>() - attempts[i]["atMs"].get<int64_t>();
    EXPECT_GE(gap, expected[i] - 10);
    EXPECT_LE(gap, 2 * expected[i] + 250);
  }
  const std::string text = log();
  const char* named[] = {"reconnecting in 200ms...", "reconnecting in 400ms...",
                         "reconnecting in 800ms...", "reconnecting in 1.6s...",
                         "reconnecting in 1.6s..."};
  size_t at = 0;
  for (const char* wait : named) {
    SCOPED_TRACE(wait);
    at = text.find(wait, at);
    ASSERT_NE(at, std::string::npos) << text;
    ++at;
  }
  EXPECT_THAT(
      text,
      HasSubstr(
          "[relay] disconnected (relay rejected handshake: HTTP 403), reconnecting in 200ms..."));
  EXPECT_THAT(text, HasSubstr("reconnecting in 1.6s..."));
  EXPECT_THAT(text, Not(HasSubstr("test-secret")));
}

TEST_F(BridgeRelay, ARestartedRelayIsReachedAgainAfterTheBaseWait) {
  auto first = TestRelay::Start();
  ASSERT_TRUE(first);
  startBridge({"-relay", first->URL() + "/", "-relay-secret", "test-secret", "-node", "n1"});
  ASSERT_TRUE(first->WaitTunnel("n1", true, 10s)) << log();
  EXPECT_EQ(first->Get("/r/n1/health").status, 401);

  const int port = first->port();
  const auto stopped = std::chrono::steady_clock::now();
  first->Stop(SIGKILL);
  TestRelay::Options o;
  o.listen = "127.0.0.1:" + std::to_string(port);
  auto second = TestRelay::Start(o);
  ASSERT_TRUE(second);
  // A busy machine can take long to start the second relay. While it listens before the first
  // retry (the base wait), that retry reaches it; an attempt made before it listens is refused,
  // and the one after waits at most the back-off's limit.
  const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - stopped);
  ASSERT_TRUE(second->WaitTunnel("n1", true, 5s)) << log();
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - stopped);
  EXPECT_GE(waited.count(), kBaseMs - 20);
  const int64_t latest = started.count() < kBaseMs ? kBaseMs + 800 : started.count() + kBaseMs * 15 / 2 + 800;
  EXPECT_LE(waited.count(), latest);
  EXPECT_EQ(second->Attempts().size(), 1u);

  auto health = second->Get("/r/n1/health");
  EXPECT_EQ(health.status, 401);
  EXPECT_THAT(health.body, HasSubstr("device not paired or revoked"));
  // The relay sees the tunnel before the bridge has written its line about it.
  const std::string line = "[relay] connected to 127.0.0.1:" + std::to_string(port) + " as node 'n1'";
  const auto connectedLines = [&] {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ASSERT_TRUE(Eventually("the bridge's log naming its second connection",
                         [&] { return connectedLines() >= 2; }));
  EXPECT_EQ(connectedLines(), 2u);
  EXPECT_THAT(log(), HasSubstr("reconnecting in 200ms..."));
}

TEST_F(BridgeRelay, AnActiveStoredProfileSuppliesTheRelaySettings) {
  auto relay = TestRelay::Start();
  ASSERT_TRUE(relay);
  struct Case {
    const char* name;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"no relay flags", {"-node", "flag-node"}},
      // The same relay in another letter case: the stored secret and node id win.
      {"same relay on the command line",
       {"-relay", "HTTP://LOCALHOST:" + std::to_string(relay->port()), "-relay-secret", "wrong",
        "-node", "flag-node"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::MakeDirs(home_ + "/.quorvane"));
    const std::string profile = R"({"id": "rly_0000aaaa", "name": "mine", "url": "http://localhost:)" +
                                std::to_string(relay->port()) +
                                R"(", "secret": "test-secret", "nodeId": "from-profile"})";
    ASSERT_TRUE(base::WriteFileAtomic(home_ + "/.quorvane/relays.json",
                                      R"({"activeId": "rly_0000aaaa", "items": [)" + profile + "]}"));
    const size_t before = relay->Attempts().size();
    startBridge(c.flags);
    ASSERT_TRUE(relay->WaitTunnel("from-profile", true, 10s)) << log();
    auto attempt = relay->Attempts()[before];
    EXPECT_EQ(attempt["node"], "from-profile");
    EXPECT_EQ(attempt["secretOk"], true);
    EXPECT_TRUE(bridge_->WaitForStdout("/r/from-profile?", 5s));  // the printed pairing link
    bridge_.reset();
    ASSERT_TRUE(relay->WaitTunnel("from-profile", false, 5s));
  }
}

// A line break in the secret would end its header line of the upgrade and let the rest pass for
// further fields or a second request: such a secret is refused at start, and one read from the
// profile store is never sent.
TEST_F(BridgeRelay, ASecretWithControlCharactersNeverReachesTheRelay) {
  auto relay = TestRelay::Start();
  ASSERT_TRUE(relay);
  const std::string smuggled = "test-secret\r\nX-Smuggled: 1";
  const std::vector<std::string> base = {QV_BRIDGE_BINARY, "-headless", "-port",   "0",
                                         "-relay",         relay->URL(), "-node", "n1"};
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string envSecret;
    const char* source;
  };
  const Case cases[] = {
      {"flag", {"-relay-secret", smuggled}, "", "-relay-secret"},
      {"flag with a NUL-free control character", {"-relay-secret", "test\x01secret"}, "",
       "-relay-secret"},
      {"environment", {}, smuggled, "QUORVANE_RELAY_SECRET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    RunResult r = RunToEnd(argv, env(c.envSecret));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr(std::string(c.source) +
                                 ": relay secret must not contain control characters"));
    EXPECT_THAT(r.err, Not(HasSubstr("X-Smuggled")));
  }

  // A stored active profile whose secret holds a line break: the tunnel says why and never
  // dials.
  ASSERT_TRUE(base::MakeDirs(home_ + "/.quorvane"));
  base::Json profile = {{"id", "rly_0000bbbb"}, {"name", "bad"},     {"url", relay->URL()},
                        {"secret", smuggled},   {"nodeId", "n1"}};
  base::Json doc = {{"activeId", "rly_0000bbbb"}, {"items", base::Json::array({profile})}};
  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/.quorvane/relays.json", doc.dump()));
  startBridge({});
  const std::string refused =
      "[relay] disconnected (relay secret must not contain control characters)";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (log().find(refused) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_THAT(log(), HasSubstr(refused));
  EXPECT_EQ(relay->Attempts().size(), 0u) << relay->Attempts().dump();
}

}  // namespace
}  // namespace quorvane::testing
