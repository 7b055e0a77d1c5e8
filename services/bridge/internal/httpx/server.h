#pragma once
// An HTTP/1.1 server that serves connections from any listener (TCP, relay tunnel streams,
// in-process pipes): keep-alive, chunked bodies, a header read time limit, an idle limit and a
// cap on connections. Each connection is served by a thread of its own; each request's context
// ends when the client goes away or the handler returns.

#include <cstddef>
#include <memory>

#include "httpx/conn.h"
#include "httpx/handler.h"

namespace quorvane::httpx {

struct ServerOptions {
  size_t maxConnections = 1024;       // further connections get 503 and are closed
  size_t maxHeaderBytes = 1 << 20;    // request line and header fields
  // Time limits; zero means the timing table's value. A negative value turns the limit off.
  base::Duration readHeaderTimeout{0};
  base::Duration idleTimeout{0};
  base::Duration writeStallTimeout{0};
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
  // Serves one connection on a new thread (relay streams, in-process pipes).
  void ServeConn(std::unique_ptr<Conn> conn, std::shared_ptr<const ConnInfo> info);
  // Closes every listener given to Serve and every connection, cancels running requests and
  // waits for the connection threads to end.
  void Shutdown();
  size_t ActiveConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane::httpx
