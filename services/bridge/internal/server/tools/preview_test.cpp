#include "server/tools/preview.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::server {
namespace {

TEST(PreviewTest, PortPolicy) {
  const std::string range = "不在允许预览范围内 (1024-65535)";
  const std::string own = "禁止代理 Quorvane 自身管理端口";
  const std::string risky = "出于安全策略，禁止代理高危数据库/远控端口";
  struct Case {
    int port;
    std::string error;  // a part of it; empty: accepted
  } cases[] = {
      {80, "端口 80 " + range}, {443, range},  {1023, range},    {65536, range},
      {1024, ""},               {65535, ""},   {9092, ""},       {7890, own + " (7890)"},
      {18080, own + " (18080)"}, {3306, risky + " (3306)"}, {9097, risky}, {27017, risky},
  };
  for (const auto& c : cases) {
    base::Status st = checkPreviewPort(c.port, 18080);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.port;
    } else {
      ASSERT_FALSE(st.has_value()) << c.port;
      EXPECT_THAT(st.error().Message(), ::testing::HasSubstr(c.error)) << c.port;
    }
  }
}

TEST(PreviewTest, PathsLocationsAndHeaderNames) {
  EXPECT_EQ(normalizePreviewPath(""), "/");
  EXPECT_EQ(normalizePreviewPath("  "), "/");
  EXPECT_EQ(normalizePreviewPath("a/b?x=1"), "/a/b?x=1");
  EXPECT_EQ(normalizePreviewPath("/x"), "/x");

  struct Case {
    const char* in;
    const char* out;
  } locations[] = {
      {"http://localhost:5173/next?a=1#top", "/next?a=1#top"},
      {"http://127.0.0.1:5173", "/"},
      {"http://[::1]:5173/a%20b", "/a%20b"},
      {"http://LOCALHOST:5173/x", "/x"},
      {"http://localhost:5174/x", "http://localhost:5174/x"},
      {"http://example.com:5173/x", "http://example.com:5173/x"},
      {"http://localhost/x", "http://localhost/x"},
      {"http://127.0.0.1:5173//evil.example/x", "/evil.example/x"},
      // A backslash is no address the reader takes: the value stays absolute, on this server.
      {"http://127.0.0.1:5173/\\/evil.example/x?a=1", "http://127.0.0.1:5173/\\/evil.example/x?a=1"},
      {"http://127.0.0.1:5173/a//b", "/a//b"},
      {"//evil.example/x", "//evil.example/x"},  // another host as the server named it
      {"/relative", "/relative"},
      {"next.html", "next.html"},
  };
  for (const auto& c : locations) EXPECT_EQ(rewritePreviewLocation(c.in, 5173), c.out) << c.in;

  EXPECT_EQ(canonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(canonicalHeaderKey("X-CUSTOM-id"), "X-Custom-Id");
  EXPECT_EQ(canonicalHeaderKey("cookie"), "Cookie");
}

// A header that could split the request, or a target with control characters, is refused
// before any connection is made.
TEST(PreviewTest, RefusesUnsafeRequestsBeforeSending) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string path;
    std::string error;
  } cases[] = {
      {{{"X-A", "1\r\nInjected: yes"}}, "/", "invalid header field value for \"X-A\""},
      {{{"X-A", std::string("a\0b", 3)}}, "/", "invalid header field value for \"X-A\""},
      {{{"Bad Name", "v"}}, "/", "invalid header field name \"Bad Name\""},
      {{{"X:Y", "v"}}, "/", "invalid header field name \"X:Y\""},
      {{}, "/a\r\nHost: evil", "net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    PreviewRequest req;
    req.port = 1;  // nothing is ever sent there
    req.method = "GET";
    req.path = c.path;
    req.headers = c.headers;
    auto r = previewExchange(base::Context::Background(), req);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().kind, PreviewFailure::kBadRequest);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// Places per device and in all: one past either bound waits, gets the place that comes free,
// and stops waiting when its request ends.
TEST(PreviewTest, SlotsBoundEachDeviceAndAllTogether) {
  using namespace std::chrono_literals;
  PreviewSlots slots(2, 3);
  const auto bg = base::Context::Background();
  auto a1 = slots.Acquire("a", bg, 0ms);
  auto a2 = slots.Acquire("a", bg, 0ms);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(slots.Acquire("a", bg, 10ms)) << "a third of one device";
  auto b1 = slots.Acquire("b", bg, 0ms);
  ASSERT_TRUE(b1);
  EXPECT_FALSE(slots.Acquire("b", bg, 10ms)) << "a fourth in all";

  std::optional<PreviewSlots::Slot> b2;
  std::thread waiter([&] { b2 = slots.Acquire("b", bg, 60s); });
  a1.reset();
  waiter.join();
  EXPECT_TRUE(b2) << "the place that came free";

  auto [ctx, cancel] = base::Context::WithCancel(bg);
  std::optional<PreviewSlots::Slot> late;
  std::thread gone([&, c = ctx] { late = slots.Acquire("c", c, 60s); });
  cancel();
  gone.join();
  EXPECT_FALSE(late);
  a2.reset();
  EXPECT_TRUE(slots.Acquire("c", bg, 0ms)) << "a place given back";
}

}  // namespace
}  // namespace quorvane::server
