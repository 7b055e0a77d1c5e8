#pragma once
// The console table's rows of the OpenAI-compatible local API ("/local/v1/..."): the model list
// and chat completions, whole or streamed, for programs on this computer that present the
// gateway key. The helpers below are the routes' pure steps.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "server/routing/route_table.h"

namespace quorvane::base {
class TaskGroup;
}
namespace quorvane::provider {
class Registry;
}

namespace quorvane::server {

class ApprovalBroker;
class GatewayKey;
class GatewaySessions;
class Settings;

// What the gateway rows use of the server.
struct GatewayDeps {
  GatewaySessions& sessions;  // its session keys and their locks
  std::shared_ptr<provider::Registry> registry;  // may be null
  const Settings& settings;   // the allowed folders a turn may work in
  ApprovalBroker& approvals;  // a turn's approval requests
  base::TaskGroup& tasks;     // runs the turns
};

// The rows: the two routes, whose key the gate checks, and 404 for every other path under
// "/local/v1/" (with the cross-origin headers, like every gateway reply).
void AddGatewayRoutes(RouteTable& table, const GatewayDeps& deps);

// The agent and model that a request's `model` names.
struct GatewayModelRoute {
  std::string agentId;
  std::string modelId;  // empty: the agent's default
};
// "" (the first available agent), "<agent>" or "<agent>/<model>" (a model that
// provider::IsDefaultModel takes for the default, "default" among them, is left empty). The agent must be registered, not necessarily installed.
base::Result<GatewayModelRoute> resolveGatewayModelRoute(std::string_view model,
                                                         const provider::Registry& registry);

// One message's text: a string whole; of an array, the non-empty string `text` members of its
// object parts joined by "\n"; anything else empty.
std::string extractMsgContent(const base::Json& content);

struct GatewayChatMsg {
  std::string role;
  base::Json content;
};
// The prompt for the agent. Resuming: the last user message alone (the agent holds the rest).
// Otherwise a single user message as its bare text, or every non-blank message as
// "[role]\n<text>" blocks separated by blank lines.
std::string buildGatewayPrompt(const std::vector<GatewayChatMsg>& messages, bool resume);

// The permission mode of a request: "readonly" for "", "readonly", "read-only" and "read_only",
// "full" for "full"; any other word is refused.
base::Result<std::string> resolveGatewayPermissionMode(std::string_view mode);

// Text in double quotes with Go-style escapes, as error messages quote a caller's input.
std::string quoteText(std::string_view text);

}  // namespace quorvane::server
