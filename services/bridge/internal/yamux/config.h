#pragma once
// A session's settings and the side it plays.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/time.h"

namespace quorvane::yamux {

// Which side of the connection a session is: the client opens odd stream ids, the server even.
enum class Role { kClient, kServer };

struct Config {
  // Streams opened by the peer that wait for Accept; a stream beyond this is reset.
  size_t acceptBacklog = 256;
  // Pings sent every keepAliveInterval; a ping not answered within connectionWriteTimeout
  // ends the session.
  bool enableKeepAlive = true;
  base::Duration keepAliveInterval = std::chrono::seconds(15);
  // A write of the connection that takes longer ends the session.
  base::Duration connectionWriteTimeout = std::chrono::seconds(20);
  // The receive window each stream offers (at least the protocol's initial 256 KiB).
  uint32_t maxStreamWindowSize = 256 * 1024;
  // A stream this side opened and the peer did not acknowledge in time ends the session.
  base::Duration streamOpenTimeout = std::chrono::seconds(75);
  // After this side closed a stream, how long the peer has to close its side before the
  // stream is reset.
  base::Duration streamCloseTimeout = std::chrono::minutes(5);
};

}  // namespace quorvane::yamux
