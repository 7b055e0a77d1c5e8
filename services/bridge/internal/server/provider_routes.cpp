#include "server/provider_routes.h"

#include "server/console_routes.h"

namespace quorvane::server {
namespace {

HandlerResult notBuilt(httpx::ResponseWriter&, httpx::Request&) {
  return HttpFail(501, "not available in this build");
}

Route exact(std::string method, std::string path) {
  return {std::move(method), std::move(path), Access::kConsole, notBuilt, Match::kExact};
}

}  // namespace

std::vector<Route> agentRoutes(const ConsoleDeps&) {
  return {
      exact("POST", "/local/providers/start"),
      exact("POST", "/local/providers/stop"),
      exact("POST", "/local/providers/terminal"),
      exact("GET", "/local/providers/env"),
      exact("POST", "/local/providers/refresh"),
      exact("GET", "/local/providers/updates"),
      exact("POST", "/local/providers/install"),
      exact("POST", "/local/providers/runtime-dir"),
      exact("GET", "/local/acp-agents"),
      exact("POST", "/local/acp-agents"),
      {"DELETE", "/local/acp-agents/", Access::kConsole, notBuilt, Match::kPrefix},
  };
}

}  // namespace quorvane::server
