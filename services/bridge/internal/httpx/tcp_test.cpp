#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "httpx/conn.h"
#include "httpx/test_util.h"

namespace quorvane::httpx {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;
};

Pair connectedPair(std::string_view host = "127.0.0.1", IPFamily family = IPFamily::kIPv4,
                   std::string_view dialHost = "127.0.0.1") {
  Pair p;
  auto l = ListenTCP(host, 0, family);
  if (!l) {
    ADD_FAILURE() << l.error().Message();
    return p;
  }
  p.listener = std::move(*l);
  auto c = DialTCP(dialHost, p.listener->Port(), 2s);
  if (!c) {
    ADD_FAILURE() << c.error().Message();
    return p;
  }
  p.client = std::move(*c);
  auto s = p.listener->Accept();
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    return p;
  }
  p.server = std::move(*s);
  return p;
}

bool haveIPv6() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(ListenTCP, AddressesAndErrors) {
  auto a = ListenTCP("127.0.0.1", 0, IPFamily::kIPv4);
  ASSERT_TRUE(a) << a.error().Message();
  int port = (*a)->Port();
  EXPECT_GT(port, 0);
  EXPECT_EQ((*a)->Addr(), "127.0.0.1:" + std::to_string(port));

  auto busy = ListenTCP("127.0.0.1", port, IPFamily::kIPv4);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(),
            "listen tcp4 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");

  // An IPv4-mapped IPv6 literal is an IPv4 address.
  auto mapped = ListenTCP("::ffff:127.0.0.1", 0, IPFamily::kIPv4);
  ASSERT_TRUE(mapped) << mapped.error().Message();
  EXPECT_EQ((*mapped)->Addr(), "127.0.0.1:" + std::to_string((*mapped)->Port()));

  auto wrongFamily = ListenTCP("::1", 0, IPFamily::kIPv4);
  ASSERT_FALSE(wrongFamily);
  EXPECT_EQ(wrongFamily.error().Message(), "listen tcp4 [::1]:0: address ::1: no suitable address found");

  auto named = ListenTCP("localhost", 0, IPFamily::kIPv4);
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ((*named)->Addr().rfind("127.", 0), 0u) << (*named)->Addr();

  EXPECT_TRUE(DialTCP("127.0.0.1", port, 1s));
  a->reset();
  auto gone = DialTCP("127.0.0.1", port, 1s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(ListenTCP, AllAddressesServesIPv4AndShowsPeersAsIPv4) {
  // A dual-stack listener sees IPv4 peers as IPv4-mapped addresses; they are shown as IPv4.
  auto p = connectedPair("", IPFamily::kAny, "127.0.0.1");
  ASSERT_TRUE(p.server);
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  EXPECT_EQ(p.server->RemoteAddr().rfind("127.0.0.1:", 0), 0u) << p.server->RemoteAddr();
  if (haveIPv6()) {
    EXPECT_EQ(p.listener->Addr(), "[::]:" + std::to_string(p.listener->Port()));
    auto v6 = connectedPair("::1", IPFamily::kIPv6, "::1");
    ASSERT_TRUE(v6.server);
    EXPECT_EQ(v6.server->RemoteAddr().rfind("[::1]:", 0), 0u) << v6.server->RemoteAddr();
  }
}

TEST(TCPConn, DeadlinesAndCloseWakeBlockedCalls) {
  auto p = connectedPair();
  ASSERT_TRUE(p.server);
  char buf[16];

  auto start = std::chrono::steady_clock::now();
  p.server->SetReadDeadline(SteadyClock::now() + 100ms);
  auto r = p.server->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kTimeout);
  EXPECT_NE(r.error().Message().find("i/o timeout"), std::string::npos) << r.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);

  // A write to a peer that does not read stalls until its deadline.
  p.server->SetWriteDeadline(SteadyClock::now() + 200ms);
  std::string big(1 << 20, 'x');
  base::Status st;
  for (int i = 0; i < 256 && st; ++i) st = p.server->Write(big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), base::ErrorKind::kTimeout);

  // Close from another thread wakes a blocked Read.
  p.server->SetReadDeadline(SteadyClock::time_point::max());
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    p.server->Close();
  });
  r = p.server->Read(buf, sizeof buf);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kClosed);

  // Close wakes Accept.
  std::thread lcloser([&] {
    std::this_thread::sleep_for(50ms);
    p.listener->Close();
  });
  auto a = p.listener->Accept();
  lcloser.join();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Kind(), base::ErrorKind::kClosed);
}

TEST(TCPConn, WritesToAGonePeerFailWithoutSignal) {
  auto p = connectedPair();
  ASSERT_TRUE(p.server);
  p.client.reset();
  p.server->SetWriteDeadline(SteadyClock::now() + 2s);
  base::Status st;
  for (int i = 0; i < 100 && st; ++i) {
    st = p.server->Write(std::string(4096, 'x'));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(st);  // and SIGPIPE did not end the test
  EXPECT_EQ(st.error().Kind(), base::ErrorKind::kClosed) << st.error().Message();
}

TEST(TCPConn, WatchCloseFiresOnceAndStops) {
  auto p = connectedPair();
  ASSERT_TRUE(p.server);
  std::atomic<int> fired{0};
  p.server->WatchClose([&] { ++fired; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.load(), 0);  // an open, quiet peer is not a close
  (void)p.client->Write("data that nobody reads");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.load(), 0);  // nor is data
  p.client.reset();
  EXPECT_TRUE(Eventually([&] { return fired.load() == 1; }, 2s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.load(), 1);

  // A stopped watch never fires; StopWatchClose waits for a running callback.
  auto q = connectedPair();
  ASSERT_TRUE(q.server);
  std::atomic<bool> ran{false};
  q.server->WatchClose([&] { ran = true; });
  q.server->StopWatchClose();
  q.client.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ran.load());

  auto s = connectedPair();
  ASSERT_TRUE(s.server);
  std::atomic<bool> entered{false}, left{false};
  s.server->WatchClose([&] {
    entered = true;
    std::this_thread::sleep_for(200ms);
    left = true;
  });
  s.client.reset();
  ASSERT_TRUE(Eventually([&] { return entered.load(); }, 2s));
  s.server->StopWatchClose();
  EXPECT_TRUE(left.load());
}

}  // namespace
}  // namespace quorvane::httpx
