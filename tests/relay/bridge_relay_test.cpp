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
#include "child.h"
#include "test_relay.h"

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
    home_ = ::testing::TempDir() + "/bridge_relay_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(home_);
    fs::create_directories(home_ + "/work");
  }
  void TearDown() override {
    bridge_.reset();
    fs::remove_all(home_);
  }

  void startBridge(std::vector<std::string> args) {
    std::vector<std::string> argv = {QV_BRIDGE_BINARY, "-headless",    "-port", "0",
                                     "-allow-dir",     home_ + "/work"};
    argv.insert(argv.end(), args.begin(), args.end());
    bridge_ = Child::Start(argv, {{"HOME", home_},
                                  {"XDG_RUNTIME_DIR", home_},
                                  {"QUORVANE_RELAY_SECRET", ""},
                                  {"GH_PROXY", ""},
                                  {"ASAN_OPTIONS", "detect_leaks=0"},
                                  {"QUORVANE_TEST_TIMING",
                                   "relayBackoffBase=" + std::to_string(kBaseMs) +
                                       ",relayBackoffLimit=" + std::to_string(kBaseMs * 15 / 2)}});
    ASSERT_TRUE(bridge_);
  }
  std::string log() { return bridge_->Stderr(); }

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
  // 2, 4, 8, 16, 16 s in the real table; a tenth of that here.
  const int expected[] = {kBaseMs, 2 * kBaseMs, 4 * kBaseMs, 8 * kBaseMs, 8 * kBaseMs};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    int64_t gap = attempts[i + 1]["atMs"].get<int64_t>() - attempts[i]["atMs"].get<int64_t>();
    EXPECT_GE(gap, expected[i] - 10);
    EXPECT_LE(gap, expected[i] + 250);
  }
  const std::string text = log();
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
  ASSERT_TRUE(second->WaitTunnel("n1", true, 5s)) << log();
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - stopped);
  EXPECT_GE(waited.count(), kBaseMs - 20);
  EXPECT_LE(waited.count(), kBaseMs + 800);
  EXPECT_EQ(second->Attempts().size(), 1u);

  auto health = second->Get("/r/n1/health");
  EXPECT_EQ(health.status, 401);
  EXPECT_THAT(health.body, HasSubstr("device not paired or revoked"));
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("reconnecting in 200ms..."));
  size_t connected = 0;
  for (size_t at = 0;
       (at = text.find("[relay] connected to 127.0.0.1:" + std::to_string(port) + " as node 'n1'",
                       at)) != std::string::npos;
       ++at) {
    ++connected;
  }
  EXPECT_EQ(connected, 2u);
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

}  // namespace
}  // namespace quorvane::testing
