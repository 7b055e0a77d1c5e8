#pragma once
// The relay tunnel: the bridge dials out to a relay, asks it by an HTTP upgrade to attach this
// bridge under its node id, and then accepts multiplexed streams over that one connection, each
// served as an HTTP/1.1 connection by the bridge's request handler. A reconnect loop keeps the
// tunnel up with back-off.

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "httpx/handler.h"

namespace quorvane::relayclient {

struct Status {
  bool Connected = false;  // "connected"
  std::string LastError;   // "lastError", omitted when empty

  base::Json ToJson() const;
  bool operator==(const Status&) const = default;
};

class Manager {
 public:
  // `handler` serves every request that arrives through the tunnel; those requests carry the
  // tunnel mark on their connection. `clock` times the waits between attempts.
  explicit Manager(httpx::Handler handler, base::ClockPtr clock = base::RealClock());
  // Stops the tunnel and waits for its tasks (the process itself never needs to).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces whatever tunnel runs by one to the given relay; an empty URL only stops it.
  // Returns once the loop of the replaced tunnel has ended (its connection is closed and it
  // makes no further attempt), which takes no longer than closing a connection; connecting to
  // the new relay happens in the background. Safe to call from a request that came through the
  // tunnel.
  void Apply(std::string_view url, std::string_view secret, std::string_view nodeID);
  relayclient::Status Status() const;
  // The end of serving the tunnel's streams before the process ends, as httpx::Server::Drain:
  // their requests get up to `limit` to send their replies' ends through the tunnel, which stays
  // connected meanwhile. Gives how many streams were still open then and closed.
  size_t Drain(base::Duration limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The wait after a failed attempt, given the previous one: the first wait is the timing table's
// relayBackoffBase, doubled while below relayBackoffLimit (2, 4, 8, 16, 16, ... s).
base::Duration NextBackoff(base::Duration previous);
// A wait as the log shows it: "2s", "16s", "500ms", "1.5s".
std::string FormatBackoff(base::Duration d);

}  // namespace quorvane::relayclient
