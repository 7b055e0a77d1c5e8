#include "server/relay_routes.h"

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

std::vector<Route> relayRoutes(const ConsoleDeps&) {
  return {
      exact("GET", "/local/relays"),
      exact("POST", "/local/relays"),
      exact("DELETE", "/local/relays"),
      exact("POST", "/local/relays/activate"),
      exact("POST", "/local/relays/probe"),
  };
}

}  // namespace quorvane::server
