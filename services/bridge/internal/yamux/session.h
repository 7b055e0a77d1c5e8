#pragma once
// A stream multiplexer session in the yamux protocol over one connection. The side that opens
// streams uses odd ids (client role), the side that accepts them even ids (server role); both
// may open and accept. Each stream is an httpx::Conn, so the HTTP server serves it like a TCP
// connection.
//
// Threads: one reads frames, one writes them. Frame writes of all streams go through that one
// writer, so they never interleave on the wire; a stream that waits for its peer's window waits
// on its own, without holding anything the other streams need. Incoming data is buffered per
// stream up to the stream's receive window, so a stream nobody reads never stalls the others.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "httpx/conn.h"
#include "yamux/config.h"

namespace quorvane::yamux {

namespace detail {
struct SessionCore;
struct StreamState;
}  // namespace detail

class Stream final : public httpx::Conn {
 public:
  ~Stream() override;  // closes the stream
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Gives 0 once the peer has closed its side and everything it sent was read; "stream reset"
  // after a reset; kTimeout at the read deadline; kClosed after Close or when the session ends.
  base::Result<size_t> Read(char* buf, size_t n) override;
  // Waits for the peer's window as needed; kTimeout when the write deadline passes.
  base::Status Write(std::string_view data) override;
  void SetReadDeadline(base::SteadyClock::time_point deadline) override;
  void SetWriteDeadline(base::SteadyClock::time_point deadline) override;
  // Sends the end of this side's data and stops reading; like a TCP socket, a stream closed with
  // unread data, or receiving data after the close, is reset instead.
  void Close() override;
  // `fn` runs once on the timer thread when the peer closes or resets the stream or the session
  // ends.
  void WatchClose(std::function<void()> fn) override;
  void StopWatchClose() override;
  std::string RemoteAddr() const override;  // those of the session's connection
  std::string LocalAddr() const override;

  uint32_t ID() const;

 private:
  friend class Session;
  Stream(std::shared_ptr<detail::SessionCore> core, std::shared_ptr<detail::StreamState> state);

  std::shared_ptr<detail::SessionCore> core_;
  std::shared_ptr<detail::StreamState> st_;
};

class Session {
 public:
  using Role = yamux::Role;

  // Starts a session on `conn` (which it owns from then on). Fails for an unusable
  // configuration or when its threads cannot start.
  static base::Result<std::unique_ptr<Session>> Start(std::unique_ptr<httpx::Conn> conn, Role role,
                                                      Config config = {});
  ~Session();  // Close
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Waits for the next stream the peer opens; fails ("session shutdown", kClosed) once the
  // session has ended.
  base::Result<std::unique_ptr<Stream>> Accept();
  // Opens a stream; the peer's acknowledgement is not awaited.
  base::Result<std::unique_ptr<Stream>> Open();
  // Sends a ping and waits for its answer (up to connectionWriteTimeout); gives the round trip.
  base::Result<base::Duration> Ping();
  // Tells the peer that no further streams will be accepted.
  void GoAway();
  // Ends the session: a go-away is sent when the connection still works, the connection is
  // closed, every stream breaks. Waits for the session's threads unless called from them.
  void Close();

  bool IsClosed() const;
  // Blocks until the session has ended (or the timeout passes: then false).
  bool WaitClosed(base::Duration timeout) const;
  // Why the session ended: nothing while it runs, and nothing when the peer ended it normally
  // (a go-away or the end of the connection between frames) or Close was called here.
  std::optional<base::Error> Err() const;
  size_t NumStreams() const;
  std::string RemoteAddr() const;
  std::string LocalAddr() const;

 private:
  explicit Session(std::shared_ptr<detail::SessionCore> core);
  std::shared_ptr<detail::SessionCore> core_;
  base::Mutex closeMu_;  // serialises Close (the joining of the session's threads)
};

}  // namespace quorvane::yamux
