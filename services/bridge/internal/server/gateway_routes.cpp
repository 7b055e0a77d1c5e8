#include "server/gateway_routes.h"

#include "server/console_routes.h"

namespace quorvane::server {
namespace {

HandlerResult notBuilt(httpx::ResponseWriter&, httpx::Request&) {
  return HttpFail(501, "not available in this build");
}

}  // namespace

std::vector<Route> gatewayRoutes(const ConsoleDeps&) {
  return {
      {"GET", "/local/v1/models", Access::kConsole, notBuilt, Match::kExact},
      {"POST", "/local/v1/chat/completions", Access::kConsole, notBuilt, Match::kExact},
  };
}

}  // namespace quorvane::server
