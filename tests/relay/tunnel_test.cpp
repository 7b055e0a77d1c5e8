// The relay tunnel manager in this process against the Go test relay (hashicorp/yamux as the
// opening side): the upgrade, the marked streams, reconnects, TLS, many streams and large bodies.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/timing.h"
#include "httpx/conn.h"
#include "httpx/tunnel_mark.h"
#include "relayclient/handshake.h"
#include "relayclient/manager.h"
#include "server/gate/client_address.h"
#include "server/server.h"
#include "test_relay_testing.h"
#include "testing/temp_dir.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using relayclient::Manager;
using ::testing::HasSubstr;

constexpr auto kBase = 100ms;

// What the tunnel's request handler serves in these tests; everything else goes to a real
// server object.
struct Handler {
  std::shared_ptr<server::Server> srv = server::Server::New([] {
    server::ServerConfig config;
    config.deviceName = "tunnel-test";
    config.version = "0.0.0";
    config.allowedDirs = {"/tmp"};
    return config;
  }());
  std::mutex mu;  // guards arrived and barrierTarget
  std::condition_variable cv;
  int arrived = 0;
  int barrierTarget = 0;
  std::function<void()> stop;  // what /stop does
  std::atomic<bool> stopped{false};

  void serve(httpx::ResponseWriter& w, httpx::Request& r) {
    if (r.path == "/info") {
      base::Json j = base::Json::object();
      j["tunnel"] = r.ConnAttribute(httpx::kTunnelAttribute);
      j["remote"] = r.remoteAddr;
      j["host"] = r.host;
      j["clientIP"] = server::clientIP(r);
      (void)w.Write(base::EncodeJson(j));
    } else if (r.path == "/big") {
      const size_t n = std::stoull(r.QueryValue("n"));
      w.Header().Set("Content-Length", std::to_string(n));
      std::string chunk(256 * 1024, '\0');
      for (size_t off = 0; off < n;) {
        size_t k = std::min(chunk.size(), n - off);
        for (size_t i = 0; i < k; ++i) chunk[i] = static_cast<char>((off + i) % 251);
        if (!w.Write(std::string_view(chunk.data(), k))) return;
        off += k;
      }
    } else if (r.path == "/upload") {
      char buf[65536];
      size_t total = 0;
      bool ok = true;
      for (;;) {
        auto n = r.ReadSome(buf, sizeof buf);
        if (!n) {
          ok = false;
          break;
        }
        if (*n == 0) break;
        for (size_t i = 0; i < *n; ++i) ok = ok && buf[i] == static_cast<char>((total + i) % 251);
        total += *n;
      }
      (void)w.Write(std::to_string(total) + (ok ? " ok" : " bad"));
    } else if (r.path == "/stop") {
      stop();
      stopped = true;
      (void)w.Write("stopped");
    } else if (r.path == "/barrier") {
      // Answers only once barrierTarget requests are in at the same time.
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      bool all = cv.wait_for(lock, 20s, [&] { return arrived >= barrierTarget; });
      lock.unlock();
      w.WriteHeader(all ? 200 : 503);
    } else {
      srv->ServeHTTP(w, r);
    }
  }
};

class TunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::TimingTable t;
    t.relayBackoffBase = kBase;
    t.relayBackoffLimit = 750ms;
    t.relayDialTimeout = 400ms;
    t.relayConnectTimeout = 1s;
    base::SetTiming(t);
    base::SetLogCapture(2000);
  }

  void SetUp() override {
    handler_ = std::make_shared<Handler>();
    auto h = handler_;
    mgr_ = std::make_unique<Manager>(
        [h](httpx::ResponseWriter& w, httpx::Request& r) { h->serve(w, r); });
  }

  template <class Pred>
  static bool waitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool waitStatus(const relayclient::Status& want, std::chrono::milliseconds timeout = 5s) {
    return waitFor([&] { return mgr_->Status() == want; }, timeout);
  }
  bool waitError(const std::string& part, std::chrono::milliseconds timeout = 5s) {
    return waitFor(
        [&] { return mgr_->Status().LastError.find(part) != std::string::npos; }, timeout);
  }

  std::shared_ptr<Handler> handler_;
  std::unique_ptr<Manager> mgr_;
};

base::Json json(const HttpReply& r) { return base::ParseJson(r.body).value_or(base::Json()); }

TEST_F(TunnelTest, UpgradeIsExactAndStreamsCarryTheTunnelMark) {
  auto relay = TestRelay::Start();
  ASSERT_TRUE(relay);
  mgr_->Apply(" " + relay->URL() + "/some/path?q=1 ", " test-secret ", " my node ");
  ASSERT_TRUE(relay->WaitTunnel("my+node", true));  // (a query value)
  EXPECT_TRUE(waitStatus({true, ""}));

  auto attempts = relay->Attempts();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["head"],
            "POST /_bridge/connect?node=my+node HTTP/1.1\r\nHost: " + relay->addr() +
                "\r\nUpgrade: quorvane-relay\r\nConnection: Upgrade\r\nX-Relay-Secret: "
                "test-secret\r\n\r\n");

  // The relay's address is the peer; only a marked request takes the device's from X-Real-IP.
  auto info = json(relay->Get("/r/my%20node/info", {{"X-Test-Client-IP", "203.0.113.9"}}));
  EXPECT_EQ(info["tunnel"], "1");
  EXPECT_EQ(info["remote"], relay->addr());
  EXPECT_EQ(info["host"], httpx::kRelayMarkerHost);
  EXPECT_EQ(info["clientIP"], "203.0.113.9");

  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"preflight", "OPTIONS", "/health", {}, 204, ""},
      {"unsigned health", "GET", "/health", {}, 401, "device not paired or revoked"},
      {"console", "GET", "/ui", {}, 403, "local loopback only"},
      // A relay that passes a loopback Host and no forwarding headers is still refused: the
      // mark decides.
      {"console, loopback host",
       "GET",
       "/local/state",
       {{"X-Test-Host", "127.0.0.1"}, {"X-Test-No-Forward", "1"}},
       403,
       "local loopback only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HttpRequest(relay->addr(), c.method, std::string("/r/my%20node") + c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << r.head << r.error;
    EXPECT_THAT(r.body, HasSubstr(c.body));
  }
}

TEST_F(TunnelTest, DialsWhatTheURLNames) {
  struct Case {
    const char* name;
    std::string listen;
    std::string url;  // "%d" is the relay's port
    std::string hostLine;
  };
  const bool v6 = httpx::ListenTCP("::1", 0, httpx::IPFamily::kIPv6).has_value();
  std::vector<Case> cases = {
      {"name with port", "127.0.0.1:0", "http://localhost:%d", "localhost:%d"},
  };
  if (v6) cases.push_back({"IPv6 literal", "[::1]:0", "http://[::1]:%d/x", "[::1]:%d"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay::Options o;
    o.listen = c.listen;
    auto relay = TestRelay::Start(o);
    ASSERT_TRUE(relay);
    auto fill = [&](std::string s) {
      auto at = s.find("%d");
      return s.replace(at, 2, std::to_string(relay->port()));
    };
    mgr_->Apply(fill(c.url), "test-secret", "n1");
    ASSERT_TRUE(relay->WaitTunnel("n1", true));
    EXPECT_EQ(relay->Attempts()[0]["host"], fill(c.hostLine));
    mgr_->Apply("", "", "");
  }
}

TEST_F(TunnelTest, SessionBytesInTheSameWriteAsThe101AreKept) {
  TestRelay::Options o;
  o.mode = "combined";
  auto relay = TestRelay::Start(o);
  ASSERT_TRUE(relay);
  mgr_->Apply(relay->URL(), "test-secret", "n1");
  ASSERT_TRUE(relay->WaitTunnel("n1", true));
  // The relay's first frame was a ping written together with its 101: it was answered.
  bool pinged = false;
  for (int i = 0; i < 200 && !pinged; ++i) {
    pinged = relay->Tunnel("n1").value("pingOk", false);
    if (!pinged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(pinged);
  EXPECT_EQ(json(relay->Get("/r/n1/info"))["tunnel"], "1");
}

TEST_F(TunnelTest, FailedAttemptsAreRecordedAndRetried) {
  struct Case {
    const char* name;
    std::string mode;
    std::string secret;
    std::string error;
  };
  const Case cases[] = {
      {"refused", "reject", "test-secret", "relay rejected handshake: HTTP 403"},
      {"wrong secret", "ok", "not-it", "relay rejected handshake: HTTP 403"},
      {"never answers", "silent", "test-secret", "i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay::Options o;
    o.mode = c.mode;
    auto relay = TestRelay::Start(o);
    ASSERT_TRUE(relay);
    mgr_->Apply(relay->URL(), c.secret, "n1");
    ASSERT_TRUE(relay->WaitAttempts(3, 5s));
    EXPECT_TRUE(waitError(c.error)) << mgr_->Status().LastError;
    EXPECT_FALSE(mgr_->Status().Connected);
    if (c.mode == "silent") {
      // The handshake deadline (shrunk to 400 ms) closed the connection.
      auto a = relay->Attempts()[0];
      ASSERT_TRUE(a.contains("closedAtMs"));
      int64_t held = a["closedAtMs"].get<int64_t>() - a["atMs"].get<int64_t>();
      EXPECT_GE(held, 350);
      EXPECT_LT(held, 1000);
    }
    mgr_->Apply("", "", "");
    EXPECT_EQ(mgr_->Status(), (relayclient::Status{false, ""}));
  }

  mgr_->Apply("http://", "s", "n1");
  EXPECT_TRUE(waitError("invalid relay url: http://"));
}

TEST_F(TunnelTest, ApplyReplacesAndStopsTheTunnel) {
  auto a = TestRelay::Start();
  auto b = TestRelay::Start();
  ASSERT_TRUE(a && b);
  mgr_->Apply(a->URL(), "test-secret", "n1");
  // Apply returns once the loop it replaces has ended, so the first relay has seen every
  // attempt it will ever see.
  mgr_->Apply(b->URL(), "test-secret", "n1");
  const size_t triesA = a->Attempts().size();
  ASSERT_TRUE(b->WaitTunnel("n1", true));
  EXPECT_TRUE(waitStatus({true, ""}));
  // Whatever the first loop reached is gone, and it does not try again.
  EXPECT_TRUE(a->WaitTunnel("n1", false));
  EXPECT_EQ(a->Attempts().size(), triesA);
  EXPECT_LE(triesA, 1u);
  EXPECT_EQ(b->Attempts().size(), 1u);

  mgr_->Apply("  ", "", "");
  EXPECT_EQ(mgr_->Status(), (relayclient::Status{false, ""}));
  EXPECT_TRUE(b->WaitTunnel("n1", false));
  EXPECT_EQ(b->Attempts().size(), 1u);
  EXPECT_EQ(mgr_->Status(), (relayclient::Status{false, ""}));
}

TEST_F(TunnelTest, ARequestThroughTheTunnelCanStopIt) {
  auto relay = TestRelay::Start();
  ASSERT_TRUE(relay);
  handler_->stop = [this] { mgr_->Apply("", "", ""); };
  mgr_->Apply(relay->URL(), "test-secret", "n1");
  ASSERT_TRUE(relay->WaitTunnel("n1", true));
  (void)relay->Get("/r/n1/stop");  // the answer goes down with the tunnel
  // Apply ended the loop that serves the request without waiting for the request itself.
  EXPECT_TRUE(waitFor([&] { return handler_->stopped.load(); }));
  EXPECT_TRUE(relay->WaitTunnel("n1", false));
  EXPECT_EQ(mgr_->Status(), (relayclient::Status{false, ""}));
  EXPECT_EQ(relay->Attempts().size(), 1u);
}

TEST_F(TunnelTest, SessionEndedByTheRelayIsRetriedAfterTheBaseDelay) {
  auto relay = TestRelay::Start();
  ASSERT_TRUE(relay);
  mgr_->Apply(relay->URL(), "test-secret", "n1");
  ASSERT_TRUE(relay->WaitTunnel("n1", true));
  ASSERT_TRUE(relay->Post("/_test/drop?node=n1").status == 200);
  ASSERT_TRUE(relay->WaitAttempts(2, 3s));
  ASSERT_TRUE(relay->WaitTunnel("n1", true));
  auto attempts = relay->Attempts();
  int64_t gap = attempts[1]["atMs"].get<int64_t>() - attempts[0]["closedAtMs"].get<int64_t>();
  EXPECT_GE(gap, 90);
  EXPECT_LT(gap, 400);
  EXPECT_THAT(base::CapturedLog(), HasSubstr("[relay] tunnel closed, reconnecting in 100ms..."));
  EXPECT_THAT(base::CapturedLog(),
              HasSubstr("[relay] connected to " + relay->addr() + " as node 'n1'"));
  EXPECT_TRUE(waitStatus({true, ""}));
}

TEST_F(TunnelTest, TwoHundredFiftySixStreamsAtOnce) {
  auto relay = TestRelay::Start();
  ASSERT_TRUE(relay);
  handler_->barrierTarget = 256;
  mgr_->Apply(relay->URL(), "test-secret", "n1");
  ASSERT_TRUE(relay->WaitTunnel("n1", true));
  auto r = json(relay->Get("/_test/burst?node=n1&n=256&path=/barrier"));
  EXPECT_EQ(r["ok"], 256) << r.dump();
  EXPECT_GE(r["maxStreams"].get<int>(), 256);
}

TEST_F(TunnelTest, LargeBodiesBothWays) {
  auto relay = TestRelay::Start();
  ASSERT_TRUE(relay);
  mgr_->Apply(relay->URL(), "test-secret", "n1");
  ASSERT_TRUE(relay->WaitTunnel("n1", true));
  const size_t big = 100u << 20;
  auto down = json(relay->Get("/_test/fetch?node=n1&path=/big%3Fn=" + std::to_string(big)));
  EXPECT_EQ(down["status"], 200) << down.dump();
  EXPECT_EQ(down["bytes"], big);
  EXPECT_EQ(down["patternOk"], true);
  auto up =
      json(relay->Get("/_test/upload?node=n1&path=/upload&bytes=" + std::to_string(32u << 20)));
  EXPECT_EQ(up["status"], 200) << up.dump();
  EXPECT_EQ(up["body"], std::to_string(32u << 20) + " ok");
}

TEST_F(TunnelTest, TLSChecksTheCertificateAndTheName) {
  namespace fs = std::filesystem;
  const TempDir tmp("qv-tunnel-tls");
  const std::string dir = tmp.path();
  fs::create_directories(dir);
  const std::string emptyBundle = dir + "/none.pem";
  std::ofstream(emptyBundle) << "";
  struct Case {
    const char* name;
    std::string certHosts;
    std::string urlHost;
    bool trustCA;
    std::string error;  // empty: connects
  };
  const Case cases[] = {
      {"IP literal", "127.0.0.1", "127.0.0.1", true, ""},
      {"host name", "localhost", "localhost", true, ""},
      {"IP not in the certificate", "relay.test", "127.0.0.1", true,
       "failed to verify certificate"},
      {"name not in the certificate", "relay.test", "localhost", true,
       "failed to verify certificate"},
      {"unknown CA", "127.0.0.1", "127.0.0.1", false, "failed to verify certificate"},
  };
  const char* saved = std::getenv("SSL_CERT_FILE");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay::Options o;
    o.tlsHosts = c.certHosts;
    o.caOut = dir + "/ca.pem";
    auto relay = TestRelay::Start(o);
    ASSERT_TRUE(relay);
    ::setenv("SSL_CERT_FILE", c.trustCA ? o.caOut.c_str() : emptyBundle.c_str(), 1);
    mgr_->Apply("https://" + c.urlHost + ":" + std::to_string(relay->port()), "test-secret", "n1");
    if (c.error.empty()) {
      EXPECT_TRUE(relay->WaitTunnel("n1", true));
      EXPECT_TRUE(waitStatus({true, ""}));
    } else {
      EXPECT_TRUE(waitError(c.error)) << mgr_->Status().LastError;
      EXPECT_TRUE(relay->Attempts().empty());
    }
    mgr_->Apply("", "", "");
  }
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved, 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace quorvane::testing
