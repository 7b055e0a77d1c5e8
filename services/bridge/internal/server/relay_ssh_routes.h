#pragma once
// The console's rows for relay hosts over SSH and the local key pair ("/local/relays/ssh/..."):
// showing and making the local key, installing it on a relay host with a one-time password,
// and running the service actions there (test, status, logs, restart, stop, deploy) with key
// log-in. Each request opens its own connection; no server lock is held while SSH runs.

#include <vector>

#include "server/route_table.h"

namespace quorvane::server {

struct ConsoleDeps;

// The rows in the console table's order.
std::vector<Route> relaySSHRoutes(const ConsoleDeps& deps);

}  // namespace quorvane::server
