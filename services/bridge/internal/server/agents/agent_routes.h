#pragma once
// The console's agent management rows: start, stop, terminal, the host's tools, refresh, update
// checks, installs, the runtime folder and the custom agents (the console table's rows for
// "/local/providers/..." and "/local/acp-agents...").

#include <memory>
#include <vector>

#include "server/routing/route_table.h"

namespace quorvane::base {
class TaskGroup;
}
namespace quorvane::provider {
class Registry;
}

namespace quorvane::server {

class AgentState;
class Settings;

// What the agent routes use of the server.
struct AgentDeps {
  AgentState& state;
  std::shared_ptr<provider::Registry> registry;  // may be null; the install flow's
  Settings& settings;
  base::TaskGroup& tasks;  // runs each install process's output reader
};

void AddAgentRoutes(RouteTable& table, const AgentDeps& deps);

}  // namespace quorvane::server
