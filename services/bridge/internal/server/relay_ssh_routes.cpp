#include "server/relay_ssh_routes.h"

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

std::vector<Route> relaySSHRoutes(const ConsoleDeps&) {
  return {
      exact("GET", "/local/relays/ssh/pubkey"),
      exact("POST", "/local/relays/ssh/keygen"),
      exact("POST", "/local/relays/ssh/setup-key"),
      exact("POST", "/local/relays/ssh/exec"),
  };
}

}  // namespace quorvane::server
