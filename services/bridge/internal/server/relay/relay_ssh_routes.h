#pragma once
// The console's rows for relay hosts over SSH and the local key pair ("/local/relays/ssh/..."):
// showing and making the local key, installing it on a relay host with a one-time password,
// and running the service actions there (test, status, logs, restart, stop, deploy) with key
// log-in. Each request opens its own connection; no server lock is held while SSH runs.

#include <string>
#include <vector>

#include "server/routing/route_table.h"

namespace quorvane::server {

class RelayState;

// What the relay host rows use of the server.
struct RelaySSHDeps {
  const RelayState& relays;  // the stored relay profiles, which name the hosts
  std::string version;       // the bridge's version, whose install script a deploy checks
};

// The rows in the console table's order.
std::vector<Route> relaySSHRoutes(const RelaySSHDeps& deps);

}  // namespace quorvane::server
