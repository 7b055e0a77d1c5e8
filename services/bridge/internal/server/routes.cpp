#include <nlohmann/json.hpp>

#include "server/server.h"

namespace quorvane::server {

namespace {
// Routes whose handlers arrive with later parts of the device API answer this until then.
void notAvailableYet(httpx::ResponseWriter& w, httpx::Request&) {
  writePlainError(w, 501, "not available in this build");
}
}  // namespace

void Server::routes() {
  static constexpr const char* kDeviceRoutes[] = {
      "GET /health",
      "GET /api/v1/diagnostics",
      "GET /api/v1/events",
      "GET /api/v1/approvals",
      "POST /api/v1/approvals/{id}/decide",
      "POST /api/v1/terminal/exec",
      "POST /api/v1/terminal/cancel",
      "GET /api/v1/providers",
      "GET /api/v1/sessions",
      "POST /api/v1/sessions",
      "GET /api/v1/sessions/{id}",
      "DELETE /api/v1/sessions/{id}",
      "POST /api/v1/sessions/{id}/messages",
      "GET /api/v1/sessions/{id}/stream",
      "DELETE /api/v1/sessions/{id}/queue",
      "POST /api/v1/sessions/{id}/queue/flush",
      "POST /api/v1/sessions/{id}/cancel",
      "POST /api/v1/sessions/{id}/artifact",
      "POST /api/v1/sessions/{id}/upload",
      "GET /api/v1/sessions/{id}/git/status",
      "POST /api/v1/sessions/{id}/git/diff",
      "POST /api/v1/sessions/{id}/git/discard",
      "POST /api/v1/sessions/{id}/git/commit",
      "GET /api/v1/relays",
      "POST /api/v1/device/meta",
      "GET /api/v1/sync",
      "PUT /api/v1/sync",
      "POST /api/v1/cache/flush",
      "POST /api/v1/preview/http",
  };
  for (const char* pattern : kDeviceRoutes) mux_.Handle(pattern, notAvailableYet);
}

}  // namespace quorvane::server
