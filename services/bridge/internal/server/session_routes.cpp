#include "server/server.h"

namespace quorvane::server {

void Server::routesSessions() {
  static constexpr const char* kRoutes[] = {
      "GET /api/v1/events",
      "GET /api/v1/approvals",
      "POST /api/v1/approvals/{id}/decide",
      "GET /api/v1/sessions",
      "POST /api/v1/sessions",
      "GET /api/v1/sessions/{id}",
      "DELETE /api/v1/sessions/{id}",
      "POST /api/v1/sessions/{id}/messages",
      "GET /api/v1/sessions/{id}/stream",
      "DELETE /api/v1/sessions/{id}/queue",
      "POST /api/v1/sessions/{id}/queue/flush",
      "POST /api/v1/sessions/{id}/cancel",
  };
  for (const char* pattern : kRoutes) mux_.Handle(pattern, notAvailableYet);
}

}  // namespace quorvane::server
