#include "listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::bridge {
namespace {

// A block of ports held by our own listeners, below the kernel's ephemeral range (which starts at
// 32768) so that no other test's outgoing connection takes one of them while this test works. The
// caller lets a port go just before it wants the bridge to find it free.
struct PortBlock {
  int base = -1;
  std::vector<std::unique_ptr<httpx::Listener>> held;
  void release(int port) {
    auto& l = held.at(static_cast<size_t>(port - base));
    if (l) l->Close();
    l.reset();
  }
};

PortBlock freePortBlock(int width) {
  for (int base = 20000 + (::getpid() % 1200) * 10; base + width < 32768; base += 97) {
    PortBlock block{base, {}};
    bool ok = true;
    for (int p = base; p < base + width && ok; ++p) {
      auto l = httpx::ListenTCP("127.0.0.1", p, httpx::IPFamily::kIPv4);
      ok = l.has_value();
      if (ok) block.held.push_back(std::move(*l));
    }
    if (ok) return block;
  }
  return {};
}

TEST(BindListenerTest, FallsBackOnlyWhenThePortWasNotExplicit) {
  PortBlock block = freePortBlock(3);
  const int base = block.base;
  ASSERT_GT(base, 0);
  // Another program on the loopback address alone makes the port count as taken: the block's
  // own listener on `base` stays as that program.
  block.release(base + 1);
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

  block.release(base + 2);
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
