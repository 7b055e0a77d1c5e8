// The real program's HTTP server under clients that misbehave: slow and idle connections by the
// thousand, many connections from one address, bodies that trickle in, request framing that
// could smuggle a second request, and "Expect: 100-continue".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_testing.h"
#include "httpx/conn.h"
#include "testing/temp_dir.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// A TCP client from a chosen loopback address (127.0.0.0/8 is all loopback on Linux).
class Client {
 public:
  Client(const std::string& from, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes, `needle` has arrived or the timeout passes.
  std::string Read(std::chrono::milliseconds timeout, bool* closed = nullptr,
                   std::string_view needle = {}) {
    if (closed) *closed = false;
    const auto until = Clock::now() + timeout;
    for (;;) {
      if (!needle.empty() && got_.find(needle) != std::string::npos) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // Whether the connection is open with nothing to read (no reply, no close).
  bool Quiet() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  std::string got_;
};

std::string statusLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

int countOf(const std::string& raw, std::string_view what) {
  int n = 0;
  for (size_t at = raw.find(what); at != std::string::npos; at = raw.find(what, at + 1)) ++n;
  return n;
}

// Threads of a process, as /proc tells.
int threadsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

int descriptorsOf(int pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The fewest descriptors over a few samples: background work (a cache write, an address
// listing) holds one for a moment, and only the ones the process always holds count as idle.
int idleDescriptorsOf(int pid) {
  int fds = descriptorsOf(pid);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fds = std::min(fds, descriptorsOf(pid));
  }
  return fds;
}

class HttpLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Thousands of client sockets: the test needs the hard limit.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    hardLimit_ = lim.rlim_max;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  void SetUp() override {
    home_ = tmp_.path();
    fs::create_directories(home_);
  }
  void TearDown() override {
    if (bridge_) {
      bridge_->Signal(SIGTERM);
      bridge_->Wait(10s);
    }
  }

  // Starts the program as a login shell would leave it: the soft descriptor limit at 1024.
  void start(const std::string& timing = "") {
    port_ = freePort();
    std::map<std::string, std::string> env = {{"HOME", home_},
                                              {"XDG_RUNTIME_DIR", home_},
                                              {"QUORVANE_RELAY_SECRET", ""},
                                              {"QUORVANE_TEST_TIMING", timing},
                                              {"ASAN_OPTIONS", "detect_leaks=0"}};
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    rlimit login = lim;
    login.rlim_cur = std::min<rlim_t>(1024, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &login);
    bridge_ = Child::Start({QV_BRIDGE_BINARY, "-headless", "-port", std::to_string(port_)}, env);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ASSERT_TRUE(bridge_);
    ASSERT_TRUE(bridge_->WaitForStdout("quorvane-pair://", 20s)) << bridge_->Stderr();
  }

  // A fresh client address for each probe: unsigned requests count towards the lockout.
  std::string probeAddress() { return fmt::format("127.0.1.{}", ++probes_); }

  // An unsigned GET /health, which the program answers at once with 401.
  std::string health(std::chrono::milliseconds timeout = 3s) {
    Client c(probeAddress(), port_);
    const std::string request =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (!c.ok() || !c.Send(request)) return "";
    return c.Read(timeout);
  }

  static int freePort() {
    static int next = 10000 + (::getpid() % 500) * 20;  // below the range of outgoing connections
    for (;;) {
      int p = next++;
      if (httpx::ListenTCP("0.0.0.0", p, httpx::IPFamily::kIPv4)) return p;
    }
  }

  static inline rlim_t hardLimit_ = 0;
  TempDir tmp_{"qv-http-limits"};  // declared before the program: removed after it has gone
  std::string home_;
  std::unique_ptr<Child> bridge_;
  int port_ = 0;
  int probes_ = 0;
};

TEST_F(HttpLimits, ThousandsOfSlowConnectionsLeaveOthersServedWithoutThreads) {
  constexpr int kSlow = 2000;
  constexpr int kAddresses = 200;
  if (hardLimit_ < kSlow + 200) GTEST_SKIP() << "descriptor limit " << hardLimit_;
  ASSERT_NO_FATAL_FAILURE(start());
  for (int i = 0; i < 3; ++i) ASSERT_THAT(health(), StartsWith("HTTP/1.1 401"));
  const int idleThreads = threadsOf(bridge_->Pid());
  const int idleFds = idleDescriptorsOf(bridge_->Pid());

  // Each sends part of a head and then a byte now and then, as a slow-header attack does.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kSlow; ++i) {
    auto c = std::make_unique<Client>(fmt::format("127.0.0.{}", 2 + i % kAddresses), port_);
    ASSERT_TRUE(c->ok()) << i << ": " << std::strerror(errno);
    ASSERT_TRUE(c->Send("GET /health HTTP/1.1\r\nHo"));
    slow.push_back(std::move(c));
  }
  // The program has taken them all (its soft descriptor limit started at 1024).
  const auto until = Clock::now() + 15s;
  while (descriptorsOf(bridge_->Pid()) < idleFds + kSlow && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(descriptorsOf(bridge_->Pid()), idleFds + kSlow);

  for (int round = 0; round < 2; ++round) {
    for (auto& c : slow) ASSERT_TRUE(c->Send("s"));
    // Answered while the slow clients hold their connections: well before a held request's own
    // limit, however loaded the machine (about a millisecond when it is quiet).
    const auto before = Clock::now();
    const std::string reply = health();
    EXPECT_LT(Clock::now() - before, 5s);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 401")) << reply;
    EXPECT_THAT(reply, HasSubstr("device not paired or revoked"));
    // Request threads that served the probe end soon after it.
    int threads = threadsOf(bridge_->Pid());
    for (auto stop = Clock::now() + 1s; threads > idleThreads + 8 && Clock::now() < stop;) {
      std::this_thread::sleep_for(10ms);
      threads = threadsOf(bridge_->Pid());
    }
    EXPECT_LE(threads, idleThreads + 8) << "idle: " << idleThreads;
  }
  // Nobody answered or dropped the slow ones: they wait for the rest of their heads.
  int quiet = 0;
  for (auto& c : slow) quiet += c->Quiet() ? 1 : 0;
  EXPECT_EQ(quiet, kSlow);
}

TEST_F(HttpLimits, ConnectionsPerAddressAreCapped) {
  ASSERT_NO_FATAL_FAILURE(start());
  const int idleFds = idleDescriptorsOf(bridge_->Pid());
  constexpr int kCap = 128;
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < kCap; ++i) {
    held.push_back(std::make_unique<Client>("127.0.0.250", port_));
    ASSERT_TRUE(held.back()->ok());
  }
  const auto until = Clock::now() + 10s;
  while (descriptorsOf(bridge_->Pid()) < idleFds + kCap && Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }

  Client over("127.0.0.250", port_);
  ASSERT_TRUE(over.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  bool closed = false;
  std::string reply = over.Read(3s, &closed);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 429")) << reply;
  EXPECT_THAT(reply, HasSubstr("too many connections from this address"));
  EXPECT_TRUE(closed);
  // Other addresses are served, and the address itself once it holds fewer.
  EXPECT_THAT(health(), StartsWith("HTTP/1.1 401"));
  held.pop_back();
  std::string again;
  for (auto stop = Clock::now() + 3s; Clock::now() < stop;) {
    Client c("127.0.0.250", port_);
    c.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    again = c.Read(3s);
    if (again.rfind("HTTP/1.1 401", 0) == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(again, StartsWith("HTTP/1.1 401")) << again;
}

// A body that trickles in ends within the body limit (shrunk here to one second); one the
// handler does not want is not waited for at all.
TEST_F(HttpLimits, TricklingBodiesAreCutOff) {
  ASSERT_NO_FATAL_FAILURE(start("httpReadBody=1000"));
  struct Case {
    const char* path;
    const char* status;
    std::chrono::milliseconds within;
  };
  const Case cases[] = {
      {"/api/v1/pair", "HTTP/1.1 4", 3s},        // read by the pairing handler
      {"/api/v1/sessions", "HTTP/1.1 401", 1s},  // refused before the body
  };
  for (const auto& c : cases) {
    Client client(probeAddress(), port_);
    const auto start = Clock::now();
    ASSERT_TRUE(client.Send(fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 1000000\r\n\r\n{{",
        c.path)));
    bool closed = false;
    std::string reply;
    while (!closed && Clock::now() - start < 8s) {
      reply = client.Read(100ms, &closed);
      if (!closed) client.Send(" ");
    }
    EXPECT_TRUE(closed) << c.path;
    EXPECT_LT(Clock::now() - start, c.within) << c.path;
    EXPECT_THAT(reply, StartsWith(c.status)) << c.path;
  }
}

// Only "chunked" alone frames a body; anything else the body would be read as the next
// request, so the connection ends with the refusal.
TEST_F(HttpLimits, FramingThatCouldSmuggleARequestIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string fields;
    std::string body;
    std::string status;
  };
  const Case cases[] = {
      {"Transfer-Encoding: xchunked\r\n", smuggled, "HTTP/1.1 400"},
      {"Transfer-Encoding: chunked, gzip\r\n", smuggled, "HTTP/1.1 400"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", smuggled, "HTTP/1.1 400"},
      {"Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n" + smuggled, "HTTP/1.1 400"},
      {"Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + smuggled, "HTTP/1.1 501"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled,
       "HTTP/1.1 501"},
      {"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled,
       "HTTP/1.1 400"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", "0\r\n\r\n" + smuggled,
       "HTTP/1.1 400"},
      {"Content-Length: 2\r\nContent-Length: 2\r\n", "{}" + smuggled, "HTTP/1.1 400"},
      {"Content-Length: 2, 2\r\n", "{}" + smuggled, "HTTP/1.1 400"},
      {"Content-Length: 2\r\nContent-Length: 3\r\n", "{}" + smuggled, "HTTP/1.1 400"},
      {"Content-Length: +2\r\n", "{}" + smuggled, "HTTP/1.1 400"},
      {"Content-Length: -2\r\n", "{}" + smuggled, "HTTP/1.1 400"},
      {"Content-Length: 99999999999999999999999\r\n", "{}" + smuggled, "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    Client client(probeAddress(), port_);
    ASSERT_TRUE(client.Send("POST /api/v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields +
                            "\r\n" + c.body));
    bool closed = false;
    const std::string reply = client.Read(3s, &closed);
    EXPECT_EQ(statusLine(reply).substr(0, 12), c.status) << c.fields << reply;
    EXPECT_EQ(countOf(reply, "HTTP/1.1 "), 1) << c.fields << reply;  // nothing smuggled through
    EXPECT_TRUE(closed) << c.fields;
  }

  // Sound framing reaches the handler (whose JSON refusal of "{}" is the pairing code's
  // business) and keeps the connection for the next request.
  for (std::string fields : {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding: Chunked\r\n",
                             "Content-Length: 2\r\n"}) {
    const std::string body =
        fields.find("Length") != std::string::npos ? "{}" : "2\r\n{}\r\n0\r\n\r\n";
    Client client(probeAddress(), port_);
    ASSERT_TRUE(client.Send("POST /api/v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n" +
                            body + smuggled));
    const std::string reply = client.Read(3s, nullptr, "device not paired");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 4")) << fields;
    EXPECT_EQ(countOf(reply, "Content-Type: application/json"), 2) << fields << reply;
    EXPECT_THAT(reply, HasSubstr("device not paired or revoked")) << fields;
  }
}

// "100 Continue" comes only once the checks that need no body have passed; a request refused
// before its body gets the refusal alone.
TEST_F(HttpLimits, ContinueOnlyAfterTheChecksThatNeedNoBody) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto ask = [&](const std::string& from, const std::string& request) {
    auto c = std::make_unique<Client>(from, port_);
    c->Send(request);
    return c;
  };
  const std::string expect = "Host: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";

  // A signed route, unsigned: 401 without asking for the body.
  auto c = ask(probeAddress(), "POST /api/v1/sessions HTTP/1.1\r\n" + expect);
  std::string reply = c->Read(3s, nullptr, "\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 401")) << reply;
  EXPECT_THAT(reply, ::testing::Not(HasSubstr("100 Continue")));

  // Pairing needs its body: 100 first, the answer once the body came.
  const std::string from = probeAddress();
  c = ask(from, "POST /api/v1/pair HTTP/1.1\r\n" + expect);
  reply = c->Read(3s, nullptr, "\r\n\r\n");
  EXPECT_EQ(reply, "HTTP/1.1 100 Continue\r\n\r\n");
  c->Send("{}");
  reply = c->Read(3s, nullptr, "\"error\"");
  EXPECT_THAT(reply, HasSubstr("Content-Type: application/json")) << reply;

  // An address that is locked out is told so, not asked for the body.
  for (int i = 0; i < 5; ++i) {
    auto fail = ask(from, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    fail->Read(3s);
  }
  c = ask(from, "POST /api/v1/pair HTTP/1.1\r\n" + expect);
  reply = c->Read(3s, nullptr, "\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 429")) << reply;
  EXPECT_THAT(reply, ::testing::Not(HasSubstr("100 Continue")));
}

}  // namespace
}  // namespace quorvane::testing
