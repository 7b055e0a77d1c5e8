#include "relayclient/handshake.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/timing.h"
#include "relayclient/manager.h"

namespace quorvane::relayclient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(ParseTarget, DialAddressHostLineAndTLS) {
  struct Case {
    const char* url;
    const char* dialHost;
    int port;
    bool tls;
    const char* hostLine;
  };
  const Case cases[] = {
      {"https://relay.example.com", "relay.example.com", 443, true, "relay.example.com"},
      {"  HTTPS://Relay.Example.com/base/path?q=1 ", "Relay.Example.com", 443, true,
       "Relay.Example.com"},
      {"http://203.0.113.10", "203.0.113.10", 80, false, "203.0.113.10"},
      {"http://203.0.113.10:19443/", "203.0.113.10", 19443, false, "203.0.113.10:19443"},
      {"ws://user:pw@h:8080", "h", 8080, false, "h:8080"},
      {"http://[2001:db8::1]", "2001:db8::1", 80, false, "[2001:db8::1]"},
      {"https://[::1]:8443", "::1", 8443, true, "[::1]:8443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = ParseTarget(c.url);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->dialHost, c.dialHost);
    EXPECT_EQ(t->serverName, c.dialHost);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->host, c.hostLine);
  }
  for (const char* bad :
       {"relay.example.com", "http://", "/just/a/path", "http://h:99999", "http://h:port", "::"}) {
    SCOPED_TRACE(bad);
    auto t = ParseTarget(bad);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), std::string("invalid relay url: ") + bad);
  }
}

TEST(HandshakeRequest, IsExactAndEscapesTheNode) {
  auto t = ParseTarget("http://relay:19443/x");
  ASSERT_TRUE(t);
  EXPECT_EQ(HandshakeRequest(*t, "my node/ü~._-", "s3cret"),
            "POST /_bridge/connect?node=my+node%2F%C3%BC~._- HTTP/1.1\r\nHost: relay:19443\r\n"
            "Upgrade: quorvane-relay\r\nConnection: Upgrade\r\nX-Relay-Secret: s3cret\r\n\r\n");

  // A value that would end its line is never written, and never named.
  const std::string values[] = {"s\r\nX-Smuggled: 1", "s\nx", "s\rx", std::string("s\0x", 3)};
  for (const std::string& secret : values) {
    auto req = HandshakeRequest(*t, "n", secret);
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().Message(), "relay handshake: X-Relay-Secret holds a line break or NUL");
  }
  Target broken = *t;
  broken.host = "relay\r\nX-Smuggled: 1";
  EXPECT_FALSE(HandshakeRequest(broken, "n", "s3cret"));
}

// A relay stand-in on a loopback port that reads the request and writes `answer` in one go.
class FakeRelay {
 public:
  explicit FakeRelay(std::string answer) {
    auto l = httpx::ListenTCP("127.0.0.1", 0, httpx::IPFamily::kIPv4);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    served_ = std::async(std::launch::async, [this, answer = std::move(answer)] {
      auto c = listener_->Accept();
      if (!c) return std::string();
      std::string got;
      char buf[4096];
      (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto n = (*c)->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        got.append(buf, *n);
      }
      if (!answer.empty()) {
        (void)(*c)->Write(answer);
        return got;
      }
      // Says nothing and hangs on until the client gives up.
      (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
      for (;;) {
        auto n = (*c)->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
      return got;
    });
  }
  int port() const { return listener_->Port(); }
  std::string request() { return served_.get(); }

 private:
  std::unique_ptr<httpx::Listener> listener_;
  std::future<std::string> served_;
};

base::Result<std::string> upgradeAgainst(FakeRelay& relay, base::Duration timeout = 2s) {
  auto t = ParseTarget("http://127.0.0.1:" + std::to_string(relay.port()));
  auto c = httpx::DialTCP("127.0.0.1", relay.port(), 2s);
  EXPECT_TRUE(c);
  return Upgrade(**c, *t, "node a", "sec", timeout);
}

TEST(Upgrade, KeepsTheBytesBehindTheAnswer) {
  const std::string frame("\x00\x02\x00\x01\x00\x00\x00\x00\x00\x00\x00\x07", 12);
  FakeRelay relay(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: quorvane-relay\r\n"
      "Connection: Upgrade\r\n\r\n" +
      frame);
  auto pending = upgradeAgainst(relay);
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_EQ(*pending, frame);
  EXPECT_THAT(relay.request(), HasSubstr("POST /_bridge/connect?node=node+a HTTP/1.1\r\n"));
}

TEST(Upgrade, RefusalsAndBrokenAnswersFail) {
  struct Case {
    std::string answer;
    const char* error;
  };
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden",
       "relay rejected handshake: HTTP 403"},
      {"HTTP/1.1 200 OK\r\n\r\n", "relay rejected handshake: HTTP 200"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response"},
      {"HTTP/1.1 101 Swi", "unexpected EOF"},
      {"", "i/o timeout"},  // never answers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeRelay relay(c.answer);
    auto pending = upgradeAgainst(relay, 150ms);
    ASSERT_FALSE(pending);
    EXPECT_THAT(pending.error().Message(), HasSubstr(c.error));
  }
}

TEST(Backoff, DoublesToSixteenSecondsAndPrintsLikeTheLog) {
  base::SetTiming(base::TimingTable{});
  std::vector<std::string> shown;
  base::Duration d = base::Timing().relayBackoffBase;
  for (int i = 0; i < 6; ++i) {
    shown.push_back(FormatBackoff(d));
    d = NextBackoff(d);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"2s", "4s", "8s", "16s", "16s", "16s"}));
  EXPECT_EQ(FormatBackoff(250ms), "250ms");
  EXPECT_EQ(FormatBackoff(1500ms), "1.5s");
}

TEST(Status, JsonLeavesOutAnEmptyError) {
  EXPECT_EQ(base::EncodeJson(Status{true, ""}.ToJson()), R"({"connected":true})");
  EXPECT_EQ(base::EncodeJson(Status{false, "tunnel closed"}.ToJson()),
            R"({"connected":false,"lastError":"tunnel closed"})");
}

}  // namespace
}  // namespace quorvane::relayclient
