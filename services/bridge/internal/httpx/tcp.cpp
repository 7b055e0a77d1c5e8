// TCP listeners and connections with deadlines, built on non-blocking sockets and ppoll.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "base/mutex.h"
#include "base/strings.h"
#include "httpx/close_watcher.h"
#include "httpx/conn.h"

namespace quorvane::httpx {

namespace {

using base::ErrorKind;

constexpr int64_t kNoDeadline = INT64_MAX;
constexpr const char* kUseOfClosed = "use of closed network connection";

// strerror in lower case, as network errors read ("address already in use").
std::string sysErr(int err) {
  char buf[256];
  const char* s = ::strerror_r(err, buf, sizeof buf);
  return base::ToLowerASCII(s);
}

ErrorKind kindOf(int err) {
  switch (err) {
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
      return ErrorKind::kClosed;
    case ETIMEDOUT:
      return ErrorKind::kTimeout;
    default:
      return ErrorKind::kGeneric;
  }
}

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The IP of a socket address as text; IPv4-mapped IPv6 addresses are shown as IPv4.
std::string ipText(const sockaddr_storage& ss, int* port) {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    *port = ntohs(a->sin_port);
    return buf;
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    *port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
      return buf;
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string out = buf;
    if (a->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      if (::if_indextoname(a->sin6_scope_id, name) != nullptr) {
        out += "%";
        out += name;
      } else {
        out += fmt::format("%{}", a->sin6_scope_id);
      }
    }
    return out;
  }
  *port = 0;
  return "";
}

std::string addrText(const sockaddr_storage& ss) {
  int port = 0;
  std::string ip = ipText(ss, &port);
  return joinHostPort(ip, port);
}

std::string sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  return addrText(ss);
}

int64_t toNanos(SteadyClock::time_point t) {
  if (t == SteadyClock::time_point::max()) return kNoDeadline;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

enum class WaitResult { kReady, kTimeout };

// Waits until `fd` is ready for `events` or the deadline (read at every wake-up) passes.
WaitResult waitReady(int fd, short events, const std::atomic<int64_t>& deadline,
                     const std::atomic<bool>& closed) {
  for (;;) {
    if (closed.load()) return WaitResult::kReady;  // the caller reports the close
    int64_t d = deadline.load();
    timespec ts{};
    timespec* tsp = nullptr;
    if (d != kNoDeadline) {
      int64_t left = d - nowNanos();
      if (left <= 0) return WaitResult::kTimeout;
      ts.tv_sec = left / 1'000'000'000;
      ts.tv_nsec = left % 1'000'000'000;
      tsp = &ts;
    }
    pollfd p{fd, events, 0};
    int rc = ::ppoll(&p, 1, tsp, nullptr);
    if (rc > 0) return WaitResult::kReady;
    if (rc < 0 && errno != EINTR) return WaitResult::kReady;  // the next call reports the error
  }
}

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class TCPConn final : public Conn {
 public:
  explicit TCPConn(int fd) : fd_(fd), local_(sockName(fd, false)), remote_(sockName(fd, true)) {}

  ~TCPConn() override {
    StopWatchClose();
    ::close(fd_);
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      if (closed_.load()) return fail("read", kUseOfClosed, ErrorKind::kClosed);
      ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (r >= 0) {
        if (r == 0 && closed_.load()) return fail("read", kUseOfClosed, ErrorKind::kClosed);
        return static_cast<size_t>(r);
      }
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (waitReady(fd_, POLLIN, readDeadline_, closed_) == WaitResult::kTimeout) {
          return fail("read", "i/o timeout", ErrorKind::kTimeout);
        }
        continue;
      }
      if (closed_.load()) return fail("read", kUseOfClosed, ErrorKind::kClosed);
      return fail("read", sysErr(err), kindOf(err));
    }
  }

  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load()) return fail("write", kUseOfClosed, ErrorKind::kClosed);
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r >= 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (waitReady(fd_, POLLOUT, writeDeadline_, closed_) == WaitResult::kTimeout) {
          return fail("write", "i/o timeout", ErrorKind::kTimeout);
        }
        continue;
      }
      if (closed_.load()) return fail("write", kUseOfClosed, ErrorKind::kClosed);
      return fail("write", sysErr(err), kindOf(err));
    }
    return base::Ok();
  }

  void SetReadDeadline(SteadyClock::time_point deadline) override { readDeadline_ = toNanos(deadline); }
  void SetWriteDeadline(SteadyClock::time_point deadline) override { writeDeadline_ = toNanos(deadline); }

  void Close() override {
    if (closed_.exchange(true)) return;
    // The descriptor stays open until destruction so that a thread blocked on it never sees a
    // reused number; shutting the socket down wakes it.
    ::shutdown(fd_, SHUT_RDWR);
  }

  void WatchClose(std::function<void()> fn) override {
    base::MutexLock lock(watchMu_);
    detail::StopWatchFdClose(watchId_);
    watchId_ = detail::WatchFdClose(fd_, std::move(fn));
  }

  void StopWatchClose() override {
    base::MutexLock lock(watchMu_);
    detail::StopWatchFdClose(watchId_);
    watchId_ = 0;
  }

  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  int PollHandle() const override { return fd_; }

 private:
  std::unexpected<base::Error> fail(std::string_view op, std::string_view what,
                                    ErrorKind kind) const {
    return base::Fail(fmt::format("{} tcp {}->{}: {}", op, local_, remote_, what), kind);
  }

  const int fd_;
  const std::string local_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{kNoDeadline};
  std::atomic<int64_t> writeDeadline_{kNoDeadline};
  base::Mutex watchMu_;
  uint64_t watchId_ GUARDED_BY(watchMu_) = 0;
};

class TCPListener final : public Listener {
 public:
  TCPListener(int fd, int wakeFd, std::string network)
      : fd_(fd), wakeFd_(wakeFd), network_(std::move(network)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      std::string ip = ipText(ss, &port_);
      addr_ = joinHostPort(ip, port_);
    }
  }

  ~TCPListener() override {
    Close();
    ::close(fd_);
    ::close(wakeFd_);
  }

  base::Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      if (closed_.load()) return fail(kUseOfClosed, ErrorKind::kClosed);
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        setNoDelay(c);
        return std::unique_ptr<Conn>(new TCPConn(c));
      }
      int err = errno;
      if (closed_.load()) return fail(kUseOfClosed, ErrorKind::kClosed);
      switch (err) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        {
          pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
          ::ppoll(p, 2, nullptr, nullptr);
          continue;
        }
        case EINTR:
        case ECONNABORTED:
          continue;
        // Permanent: the listener cannot accept any more.
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EOPNOTSUPP:
        case EFAULT:
          return fail(sysErr(err), ErrorKind::kInvalid);
        default:  // EMFILE, ENFILE, ENOBUFS, ENOMEM, EPERM, ...: may pass
          return fail(sysErr(err), ErrorKind::kGeneric);
      }
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    // Stops the kernel from completing further handshakes and wakes Accept.
    ::shutdown(fd_, SHUT_RDWR);
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  std::string Addr() const override { return addr_; }
  int Port() const override { return port_; }

 private:
  std::unexpected<base::Error> fail(std::string_view what, ErrorKind kind) const {
    return base::Fail(fmt::format("accept {} {}: {}", network_, addr_, what), kind);
  }

  const int fd_;
  const int wakeFd_;
  const std::string network_;
  std::string addr_;
  int port_ = 0;
  std::atomic<bool> closed_{false};
};

// One address to bind or connect to.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
};

SockAddr makeV4(const in_addr& a, int port) {
  SockAddr out;
  auto* s = reinterpret_cast<sockaddr_in*>(&out.ss);
  s->sin_family = AF_INET;
  s->sin_port = htons(static_cast<uint16_t>(port));
  s->sin_addr = a;
  out.len = sizeof(sockaddr_in);
  return out;
}

SockAddr makeV6(const in6_addr& a, uint32_t scope, int port) {
  SockAddr out;
  auto* s = reinterpret_cast<sockaddr_in6*>(&out.ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(static_cast<uint16_t>(port));
  s->sin6_addr = a;
  s->sin6_scope_id = scope;
  out.len = sizeof(sockaddr_in6);
  return out;
}

const char* networkName(IPFamily f) {
  switch (f) {
    case IPFamily::kIPv4:
      return "tcp4";
    case IPFamily::kIPv6:
      return "tcp6";
    default:
      return "tcp";
  }
}

bool familyAllows(IPFamily f, int af) {
  return f == IPFamily::kAny || (f == IPFamily::kIPv4 && af == AF_INET) ||
         (f == IPFamily::kIPv6 && af == AF_INET6);
}

// Parses an IP literal (brackets and an IPv6 zone allowed); an IPv4-mapped IPv6 address gives
// an IPv4 address unless IPv6 is asked for.
std::optional<SockAddr> parseLiteral(std::string_view host, int port, IPFamily family) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return makeV4(a4, port);
  uint32_t scope = 0;
  size_t pct = h.find('%');
  if (pct != std::string::npos) {
    std::string zone = h.substr(pct + 1);
    h.resize(pct);
    scope = ::if_nametoindex(zone.c_str());
    if (scope == 0) {
      char* end = nullptr;
      unsigned long v = std::strtoul(zone.c_str(), &end, 10);
      if (end == zone.c_str() || *end != '\0') return std::nullopt;
      scope = static_cast<uint32_t>(v);
    }
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&a6) && family != IPFamily::kIPv6) {
    std::memcpy(&a4, &a6.s6_addr[12], 4);
    return makeV4(a4, port);
  }
  return makeV6(a6, scope, port);
}

// Resolves a host (literal or name) to the addresses of the family asked for.
base::Result<std::vector<SockAddr>> resolve(std::string_view host, int port, IPFamily family,
                                            bool passive) {
  if (auto lit = parseLiteral(host, port, family)) {
    if (!familyAllows(family, lit->family())) {
      return base::Fail(fmt::format("address {}: no suitable address found", host),
                        ErrorKind::kInvalid);
    }
    return std::vector<SockAddr>{*lit};
  }
  addrinfo hints{};
  hints.ai_family = family == IPFamily::kIPv4 ? AF_INET
                    : family == IPFamily::kIPv6 ? AF_INET6
                                                : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string h(host);
  int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? sysErr(errno) : base::ToLowerASCII(::gai_strerror(rc));
    return base::Fail(fmt::format("lookup {}: {}", host, why), ErrorKind::kNotFound);
  }
  std::vector<SockAddr> v4, v6;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      v4.push_back(makeV4(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, port));
    } else if (ai->ai_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      v6.push_back(makeV6(s->sin6_addr, s->sin6_scope_id, port));
    }
  }
  ::freeaddrinfo(res);
  // IPv4 first, as dual-stack hosts are usually reached that way.
  v4.insert(v4.end(), v6.begin(), v6.end());
  if (v4.empty()) {
    return base::Fail(fmt::format("address {}: no suitable address found", host),
                      ErrorKind::kNotFound);
  }
  return v4;
}

}  // namespace

base::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view host, int port,
                                                  IPFamily family) {
  const char* network = networkName(family);
  auto opFail = [&](const std::string& addr, std::string_view what, ErrorKind kind) {
    return base::Fail(fmt::format("listen {} {}: {}", network, addr, what), kind);
  };
  if (port < 0 || port > 65535) {
    return opFail(joinHostPort(host, port), "invalid port", ErrorKind::kInvalid);
  }

  SockAddr target;
  bool dualStack = false;
  if (host.empty()) {
    if (family == IPFamily::kIPv4) {
      target = makeV4(in_addr{htonl(INADDR_ANY)}, port);
    } else {
      target = makeV6(in6addr_any, 0, port);
      dualStack = family == IPFamily::kAny;
    }
  } else {
    auto addrs = resolve(host, port, family, true);
    if (!addrs) return opFail(joinHostPort(host, port), addrs.error().Message(), addrs.error().Kind());
    target = addrs->front();
  }

  int fd = ::socket(target.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && dualStack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this host: all IPv4 addresses then.
    target = makeV4(in_addr{htonl(INADDR_ANY)}, port);
    dualStack = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  std::string shown = host.empty() ? joinHostPort("", port) : addrText(target.ss);
  if (fd < 0) return opFail(shown, "socket: " + sysErr(errno), ErrorKind::kGeneric);

  auto closeFail = [&](std::string_view syscall) {
    int err = errno;
    ::close(fd);
    return opFail(shown, fmt::format("{}: {}", syscall, sysErr(err)), ErrorKind::kGeneric);
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return closeFail("setsockopt");
  }
  if (target.family() == AF_INET6) {
    int v6only = dualStack ? 0 : 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      return closeFail("setsockopt");
    }
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&target.ss), target.len) != 0) {
    return closeFail("bind");
  }
  if (::listen(fd, SOMAXCONN) != 0) return closeFail("listen");
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return closeFail("eventfd");
  return std::unique_ptr<Listener>(new TCPListener(fd, wake, network));
}

base::Result<std::unique_ptr<Conn>> DialTCP(std::string_view host, int port,
                                            base::Duration timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  auto opFail = [&](const std::string& addr, std::string_view what, ErrorKind kind) {
    return base::Fail(fmt::format("dial tcp {}: {}", addr, what), kind);
  };
  if (port <= 0 || port > 65535) {
    return opFail(joinHostPort(host, port), "invalid port", ErrorKind::kInvalid);
  }
  auto addrs = resolve(host, port, IPFamily::kAny, false);
  if (!addrs) return opFail(joinHostPort(host, port), addrs.error().Message(), addrs.error().Kind());

  std::optional<base::Error> last;
  for (const auto& a : *addrs) {
    std::string shown = addrText(a.ss);
    int fd = ::socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = opFail(shown, "socket: " + sysErr(errno), ErrorKind::kGeneric).error();
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EINTR) {
      std::atomic<int64_t> d{toNanos(deadline)};
      std::atomic<bool> never{false};
      if (waitReady(fd, POLLOUT, d, never) == WaitResult::kTimeout) {
        ::close(fd);
        return opFail(shown, "i/o timeout", ErrorKind::kTimeout);
      }
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err == 0) {
      setNoDelay(fd);
      return std::unique_ptr<Conn>(new TCPConn(fd));
    }
    ::close(fd);
    last = opFail(shown, "connect: " + sysErr(err), kindOf(err)).error();
    if (SteadyClock::now() >= deadline) break;
  }
  return std::unexpected(*last);
}

}  // namespace quorvane::httpx
