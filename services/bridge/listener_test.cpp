#include "listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::bridge {
namespace {

// A port that is free right now, found by binding port 0... through our own listener API: bind
// a fresh port range by trying from a random base.
int freePortBlock(int width) {
  for (int base = 20000 + (::getpid() % 2000) * 10; base < 60000; base += 97) {
    std::vector<std::unique_ptr<httpx::Listener>> probe;
    bool ok = true;
    for (int p = base; p < base + width && ok; ++p) {
      auto l = httpx::ListenTCP("127.0.0.1", p, httpx::IPFamily::kIPv4);
      ok = l.has_value();
      if (ok) probe.push_back(std::move(*l));
    }
    if (ok) return base;
  }
  return -1;
}

TEST(BindListenerTest, FallsBackOnlyWhenThePortWasNotExplicit) {
  int base = freePortBlock(3);
  ASSERT_GT(base, 0);
  // Another program on the loopback address alone makes the port count as taken.
  auto blocker = httpx::ListenTCP("127.0.0.1", base, httpx::IPFamily::kIPv4);
  ASSERT_TRUE(blocker);

  auto fallback = bindBridgeListener("0.0.0.0", base, false);
  ASSERT_TRUE(fallback.listener);
  EXPECT_EQ(fallback.port, base + 1);
  EXPECT_EQ(fallback.notice, "默认端口 " + std::to_string(base) + " 已被本机其他程序占用，已自动切换至 " +
                                 std::to_string(base + 1));
  fallback.listener->Close();

  auto strict = bindBridgeListener("0.0.0.0", base, true);
  EXPECT_FALSE(strict.listener);
  ASSERT_TRUE(strict.error);
  EXPECT_THAT(strict.notice, ::testing::StartsWith("指定端口 " + std::to_string(base) +
                                                   " 已被占用：127.0.0.1:" + std::to_string(base) +
                                                   " occupied: "));

  auto free = bindBridgeListener("127.0.0.1", base + 2, true);
  ASSERT_TRUE(free.listener);
  EXPECT_EQ(free.port, base + 2);
  EXPECT_EQ(free.notice, "");
}

TEST(BindListenerTest, RangeEndsAt65535AndTheNoticeNamesTheWholeRange) {
  std::vector<std::unique_ptr<httpx::Listener>> blockers;
  for (int p = 65530; p <= 65535; ++p) {
    auto l = httpx::ListenTCP("127.0.0.1", p, httpx::IPFamily::kIPv4);
    if (!l) GTEST_SKIP() << "port " << p << " in use by something else";
    blockers.push_back(std::move(*l));
  }
  auto r = bindBridgeListener("0.0.0.0", 65530, false);
  EXPECT_FALSE(r.listener);
  EXPECT_EQ(r.port, 65530);
  EXPECT_THAT(r.notice, ::testing::StartsWith("端口 65530-65550 均不可用：127.0.0.1:65530 occupied: "));
}

}  // namespace
}  // namespace quorvane::bridge
