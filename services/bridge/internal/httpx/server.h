#pragma once
// An HTTP/1.1 server that serves connections from any listener (TCP, relay tunnel streams,
// in-process pipes): keep-alive, chunked bodies, time limits on heads, bodies, idle connections
// and stalled writes, and caps on connections in all, per peer address and per tunnel.
//
// A TCP connection waits for its request head, and between requests, without a thread of its
// own: one I/O thread per server reads heads, and a request gets a pooled thread once its whole
// head has arrived. Streams that the kernel cannot wait on (Conn::PollHandle() < 0: tunnel
// streams, pipes) are served by a thread each for their whole life; the tunnel bounds them.
// Each request's context ends when the client goes away or the handler returns.

#include <cstddef>
#include <memory>

#include "httpx/conn.h"
#include "httpx/handler.h"

namespace quorvane::httpx {

// Open connections in all; further ones get 503 and are closed.
inline constexpr size_t kMaxConnections = 8192;
// Open connections from one peer address; further ones get 429 and are closed. No device or
// browser comes near it.
inline constexpr size_t kMaxConnectionsPerAddress = 128;
// Open connections handed to ServeConn with one ConnInfo: the streams of one relay tunnel,
// which carry every paired device's requests. Further ones get 429 and are closed.
inline constexpr size_t kMaxConnectionsPerTunnel = 1024;

struct ServerOptions {
  size_t maxConnections = kMaxConnections;
  size_t maxConnectionsPerAddress = kMaxConnectionsPerAddress;
  size_t maxConnectionsPerTunnel = kMaxConnectionsPerTunnel;
  size_t maxHeaderBytes = 1 << 20;    // request line and header fields
  // Time limits; zero means the timing table's value. A negative value turns the limit off.
  base::Duration readHeaderTimeout{0};
  base::Duration idleTimeout{0};
  base::Duration writeStallTimeout{0};
  // A request body must have arrived within readBodyTimeout plus readBodyPerMiB for each MiB
  // that came so far, counted from the handler's first read.
  base::Duration readBodyTimeout{0};
  base::Duration readBodyPerMiB{0};
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();  // shuts down
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves connections until the listener fails or Shutdown; gives the error that
  // ended accepting (kClosed after Shutdown).
  base::Status Serve(Listener& listener);
  // Serves one connection (relay streams, in-process pipes). Connections given the same `info`
  // count together under the tunnel cap; without `info` the peer address counts.
  void ServeConn(std::unique_ptr<Conn> conn, std::shared_ptr<const ConnInfo> info);
  // Closes every listener given to Serve and every connection, cancels running requests and
  // waits for the server's threads to end.
  void Shutdown();
  // The end of serving before the process ends: accepts nothing more, closes the connections
  // that wait for a request and cancels the running requests' contexts, then gives those
  // requests up to `limit` to finish their replies (an ended stream's last events, the reply's
  // end and the close), so that a client that stopped reading holds the end no longer than
  // that. The connections still open then are closed; gives how many there were. Threads are
  // not joined (Shutdown does that, and may follow).
  size_t Drain(base::Duration limit);
  size_t ActiveConnections() const;  // open connections that were not refused

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane::httpx
