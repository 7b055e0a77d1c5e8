#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "httpx/conn.h"
#include "httpx/httpx_testing.h"

namespace quorvane::httpx {
namespace {

using namespace std::chrono_literals;
using testing::BlockedInSyscall;
using testing::Eventually;
using testing::ThreadID;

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

TEST(TCPConn, DeadlinesEndBlockedCalls) {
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
}

// Runs `call`, with `close` done either before it or from another thread once `call` is known
// to wait in ppoll; gives what `call` returned.
template <class Call>
auto closeAround(bool whileBlocked, Call call, const std::function<void()>& close) {
  using R = decltype(call());
  if (!whileBlocked) {
    close();
    return call();
  }
  std::atomic<int> tid{0};
  std::atomic<bool> returned{false};
  std::optional<R> result;
  std::thread t([&] {
    tid = ThreadID();
    result.emplace(call());
    returned = true;
  });
  auto waits = [&] { return tid.load() != 0 && BlockedInSyscall(tid.load(), SYS_ppoll); };
  EXPECT_TRUE(Eventually("the call to return or block",
      [&] { return returned.load() || waits(); }, 10s));
  EXPECT_FALSE(returned.load()) << "returned before Close";
  close();
  EXPECT_TRUE(Eventually("the call to return",
      [&] { return returned.load(); }, 10s)) << "Close did not wake the call";
  t.join();
  return std::move(*result);
}

TEST(TCPConn, CloseEndsReadAndAcceptWhetherTheyWaitOrComeLater) {
  for (bool whileBlocked : {true, false}) {
    SCOPED_TRACE(whileBlocked ? "Close wakes a blocked call" : "a call after Close");
    auto p = connectedPair();
    ASSERT_TRUE(p.server);
    // Far beyond the wait for the wake-up: a Close that does not wake the read fails the test
    // instead of hanging it.
    p.server->SetReadDeadline(SteadyClock::now() + 30s);
    char buf[16];
    auto r = closeAround(
        whileBlocked, [&] { return p.server->Read(buf, sizeof buf); },
        [&] { p.server->Close(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind(), base::ErrorKind::kClosed) << r.error().Message();

    auto a = closeAround(
        whileBlocked, [&] { return p.listener->Accept(); }, [&] { p.listener->Close(); });
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Kind(), base::ErrorKind::kClosed) << a.error().Message();
  }
}

TEST(TCPConn, WritesToAGonePeerFailWithoutSignal) {
  auto p = connectedPair();
  ASSERT_TRUE(p.server);
  p.client.reset();
  // The peer's FIN is in once a read sees the end of the stream.
  p.server->SetReadDeadline(SteadyClock::now() + 10s);
  char c;
  auto eof = p.server->Read(&c, 1);
  ASSERT_TRUE(eof) << eof.error().Message();
  ASSERT_EQ(*eof, 0u);
  // The first write draws a reset from the gone peer; a write after it fails. Until the reset
  // is in, writes fill the send buffer, which the gone peer never drains: the loop ends with
  // the reset or, failing the test, at the deadline.
  p.server->SetWriteDeadline(SteadyClock::now() + 10s);
  base::Status st;
  while (st) st = p.server->Write(std::string(4096, 'x'));
  ASSERT_FALSE(st);  // and SIGPIPE did not end the test
  EXPECT_EQ(st.error().Kind(), base::ErrorKind::kClosed) << st.error().Message();
}

// A client on a socket of the test's own, for what a Conn does not show: whether the peer's
// kernel has acknowledged every byte sent.
struct SocketClient {
  int fd = -1;
  ~SocketClient() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool AllAcknowledged() const {
    int unacked = -1;
    return ::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked == 0;
  }
};

// A listener, a raw client and the served end of its connection.
struct SocketPair {
  std::unique_ptr<Listener> listener;
  SocketClient client;
  std::unique_ptr<Conn> server;
};

SocketPair socketPair() {
  SocketPair p;
  auto l = ListenTCP("127.0.0.1", 0, IPFamily::kIPv4);
  if (!l) {
    ADD_FAILURE() << l.error().Message();
    return p;
  }
  p.listener = std::move(*l);
  p.client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(p.listener->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (p.client.fd < 0 || ::connect(p.client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    return p;
  }
  auto s = p.listener->Accept();
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    return p;
  }
  p.server = std::move(*s);
  return p;
}

// Returns once the close watcher has handled a hang-up that happens now. The watcher takes the
// kernel's events in the order they came and runs their callbacks one after the other, so by
// then it has also handled every event that was already pending for another socket: whatever
// that socket's callback was going to do on account of it is done.
bool closeWatcherCaughtUp() {
  auto marker = connectedPair();
  if (!marker.server) return false;
  std::atomic<bool> fired{false};
  marker.server->WatchClose([&] { fired = true; });
  marker.client.reset();
  return Eventually("the close watcher to fire", [&] { return fired.load(); }, 10s);
}

TEST(TCPConn, WatchCloseFiresOnceAndStops) {
  auto p = socketPair();
  ASSERT_TRUE(p.server);
  std::atomic<int> fired{0};
  p.server->WatchClose([&] { ++fired; });
  ASSERT_TRUE(closeWatcherCaughtUp());
  EXPECT_EQ(fired.load(), 0);  // an open, quiet peer is not a close
  const std::string data = "data that nobody reads";
  ASSERT_EQ(::send(p.client.fd, data.data(), data.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(data.size()));
  // Acknowledged means it is in the served socket's receive queue.
  ASSERT_TRUE(Eventually("every byte to be acknowledged",
      [&] { return p.client.AllAcknowledged(); }, 10s));
  ASSERT_TRUE(closeWatcherCaughtUp());
  EXPECT_EQ(fired.load(), 0);  // nor is data
  p.client.Close();
  EXPECT_TRUE(Eventually("the close watcher to fire once", [&] { return fired.load() == 1; }, 10s));
  ASSERT_TRUE(closeWatcherCaughtUp());
  EXPECT_EQ(fired.load(), 1);

  // A stopped watch never fires; StopWatchClose waits for a running callback.
  auto q = connectedPair();
  ASSERT_TRUE(q.server);
  std::atomic<bool> ran{false};
  q.server->WatchClose([&] { ran = true; });
  q.server->StopWatchClose();
  q.client.reset();
  // The hang-up is in once a read sees the end of the stream.
  q.server->SetReadDeadline(SteadyClock::now() + 10s);
  char c;
  auto eof = q.server->Read(&c, 1);
  ASSERT_TRUE(eof) << eof.error().Message();
  ASSERT_EQ(*eof, 0u);
  ASSERT_TRUE(closeWatcherCaughtUp());
  EXPECT_FALSE(ran.load());

  auto s = connectedPair();
  ASSERT_TRUE(s.server);
  std::atomic<bool> entered{false}, left{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  s.server->WatchClose([&entered, &left, released] {
    entered = true;
    released.wait_for(10s);
    left = true;
  });
  s.client.reset();
  ASSERT_TRUE(Eventually("the handler to be entered", [&] { return entered.load(); }, 10s));
  std::atomic<int> tid{0};
  std::atomic<bool> stopped{false}, leftBeforeStopReturned{false};
  std::thread stopper([&] {
    tid = ThreadID();
    s.server->StopWatchClose();
    leftBeforeStopReturned = left.load();
    stopped = true;
  });
  // The callback may end once StopWatchClose waits for it (or has returned, wrongly).
  auto waits = [&] { return tid.load() != 0 && BlockedInSyscall(tid.load(), SYS_futex); };
  EXPECT_TRUE(Eventually("the call to stop or block",
      [&] { return stopped.load() || waits(); }, 10s));
  release.set_value();
  stopper.join();
  EXPECT_TRUE(leftBeforeStopReturned.load());
}

}  // namespace
}  // namespace quorvane::httpx
