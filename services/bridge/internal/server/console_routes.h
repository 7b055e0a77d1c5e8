#pragma once
// The console's route table: every path under "/ui" and "/local/" that the console gate admits,
// tried in order (see RouteTable::ServeConsole).

#include <string>

#include "base/clock.h"
#include "server/console_state.h"
#include "server/route_table.h"

namespace quorvane::server {

class ApprovalBroker;
class DiagLog;
class EventBus;
class GatewayKey;
class GatewaySessions;
class RelayState;
class WorkspaceSync;

struct ConsoleDeps {
  std::string token;  // the console token, for the page
  ConsoleStateDeps state;
  EventBus& bus;
  ApprovalBroker& approvals;
  const DiagLog& diag;
  WorkspaceSync& sync;
  RelayState& relays;  // the relay target, the profile store and the tunnel (wired late)
  GatewayKey& gatewayKey;            // the local API's key
  GatewaySessions& gatewaySessions;  // its session keys and their locks
  base::ClockPtr clock;              // the server's clock, for the areas' timed waits
};

void AddConsoleRoutes(RouteTable& table, const ConsoleDeps& deps);

}  // namespace quorvane::server
