#include "server/server.h"

namespace quorvane::server {

void Server::routesTools() {
  static constexpr const char* kRoutes[] = {
      "POST /api/v1/terminal/exec",
      "POST /api/v1/terminal/cancel",
      "POST /api/v1/sessions/{id}/upload",
      "GET /api/v1/sessions/{id}/git/status",
      "POST /api/v1/sessions/{id}/git/diff",
      "POST /api/v1/sessions/{id}/git/discard",
      "POST /api/v1/sessions/{id}/git/commit",
      "POST /api/v1/preview/http",
  };
  for (const char* pattern : kRoutes) mux_.Handle(pattern, notAvailableYet);
}

}  // namespace quorvane::server
