#include "server/update_routes.h"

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

std::vector<Route> updateRoutes(const ConsoleDeps&) {
  return {
      exact("GET", "/local/update/check"),
      exact("POST", "/local/update/bridge"),
      exact("POST", "/local/update/relay"),
  };
}

}  // namespace quorvane::server
