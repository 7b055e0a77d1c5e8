#include <nlohmann/json.hpp>

#include "server/server.h"

namespace quorvane::server {

void Server::routes() {
  routesDevice();
  routesSessions();
  routesTools();
  // Routes of the neighbouring services (diagnostics, artifacts, relay list, sync, cache flush)
  // arrive with them.
  static constexpr const char* kLater[] = {
      "GET /api/v1/diagnostics",           "POST /api/v1/sessions/{id}/artifact",
      "GET /api/v1/relays",                "GET /api/v1/sync",
      "PUT /api/v1/sync",                  "POST /api/v1/cache/flush",
  };
  for (const char* pattern : kLater) mux_.Handle(pattern, notAvailableYet);
}

void notAvailableYet(httpx::ResponseWriter& w, httpx::Request&) {
  writePlainError(w, 501, "not available in this build");
}

}  // namespace quorvane::server
