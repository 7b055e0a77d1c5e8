#pragma once
// Byte streams that the HTTP server serves: TCP connections, relay tunnel streams and in-process
// pipes. Every blocking call has a time limit.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::httpx {

using base::SteadyClock;

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to `n` bytes. Gives 0 at the end of the stream. Fails with kTimeout when the read
  // deadline passes, kClosed after Close.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all bytes or fails (kTimeout when the write deadline passes without progress).
  virtual base::Status Write(std::string_view data) = 0;
  // Deadlines for later reads and writes; time_point::max() means none.
  virtual void SetReadDeadline(SteadyClock::time_point deadline) = 0;
  virtual void SetWriteDeadline(SteadyClock::time_point deadline) = 0;
  // Ends the stream both ways; wakes blocked reads and writes.
  virtual void Close() = 0;
  // Calls `fn` once (from any thread) when the peer closes or breaks the stream while nobody
  // reads it; the server uses it to cancel a request whose client went away. Replaces an
  // earlier watch. StopWatchClose ends it; after it returns `fn` is not running.
  virtual void WatchClose(std::function<void()> fn) = 0;
  virtual void StopWatchClose() = 0;
  virtual std::string RemoteAddr() const = 0;  // "ip:port", "[v6]:port"
  virtual std::string LocalAddr() const = 0;
  // The socket descriptor of a stream that the kernel can wait on, -1 for others (tunnel
  // streams, pipes). The server waits for request heads on it without a thread of its own and
  // then reads with a read deadline in the past, which makes Read take only what has arrived.
  // The descriptor stays the stream's own.
  virtual int PollHandle() const { return -1; }
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; fails with kClosed once Close was called. kInvalid means
  // the listener can accept no more; other errors (out of descriptors, say) may pass, and
  // Server::Serve retries after a short pause.
  virtual base::Result<std::unique_ptr<Conn>> Accept() = 0;
  virtual void Close() = 0;
  virtual std::string Addr() const = 0;  // "host:port" actually bound
  virtual int Port() const = 0;
};

enum class IPFamily { kAny, kIPv4, kIPv6 };

// Opens a TCP listener on "host:port" (host may be empty for all addresses, an IPv4 or IPv6
// literal, or a name). SO_REUSEADDR is set as usual on Unix. Errors read like
// "listen tcp4 127.0.0.1:7890: bind: address already in use".
base::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view host, int port,
                                                  IPFamily family = IPFamily::kAny);

// Connects to host:port over TCP within the timeout (used by tests and the bridge's own probes).
base::Result<std::unique_ptr<Conn>> DialTCP(std::string_view host, int port,
                                            base::Duration timeout);

// Attributes of one served connection, shared by every request on it.
struct ConnInfo {
  std::string remoteAddr;
  std::string localAddr;
  // Marks set by the code that hands the connection to the server (never by a client).
  std::unordered_map<std::string, std::string> attributes;
};

}  // namespace quorvane::httpx
