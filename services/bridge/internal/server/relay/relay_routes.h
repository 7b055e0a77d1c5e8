#pragma once
// The relay rows: the console's profiles, activation and probe ("/local/relays..."), the
// relay hosts over SSH ("/local/relays/ssh/...", relay_ssh_routes.h), and the device's list of
// profiles (GET /api/v1/relays: the stored profiles, secrets included, sealed for the signed
// device).

#include <string>

#include "server/routing/route_table.h"

namespace quorvane::server {

class RelayState;

// What the relay rows use of the server.
struct RelayDeps {
  RelayState& relays;   // the relay target, the profile store and the tunnel
  std::string version;  // the bridge's version, whose install script a deploy checks
};

void AddRelayRoutes(RouteTable& table, const RelayDeps& deps);

}  // namespace quorvane::server
