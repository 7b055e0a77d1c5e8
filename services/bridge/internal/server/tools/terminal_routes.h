#pragma once
// The remote terminal's device routes: one command per request, its output as an encrypted
// event stream, and cancellation by run id.

#include "provider/core/types.h"
#include "server/routing/route_table.h"

namespace quorvane::server {

class Settings;
class TerminalRuns;

struct TerminalRoutesDeps {
  const Settings& settings;  // the allowed folders
  TerminalRuns& runs;
  // Asks the user about a command the risk guard flags; empty: commands run unchecked.
  provider::ApprovalHandler approve;
};

void AddTerminalRoutes(RouteTable& table, const TerminalRoutesDeps& deps);

}  // namespace quorvane::server
