#pragma once
// The console's rows: every path under "/ui" and "/local/", each with the access the console gate
// checks (see route_table.h).

#include <string>

#include "base/clock.h"
#include "server/console/console_state.h"
#include "server/route_table.h"

namespace quorvane::server {

class ApprovalBroker;
class DiagLog;
class EventBus;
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
  GatewaySessions& gatewaySessions;  // its session keys and their locks
  base::ClockPtr clock;              // the server's clock, for the areas' timed waits
};

void AddConsoleRoutes(RouteTable& table, const ConsoleDeps& deps);

}  // namespace quorvane::server
