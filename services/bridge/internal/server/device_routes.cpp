#include "server/server.h"

namespace quorvane::server {

void Server::routesDevice() {
  for (const char* pattern : {"GET /health", "GET /api/v1/providers", "POST /api/v1/device/meta"}) {
    mux_.Handle(pattern, notAvailableYet);
  }
}

}  // namespace quorvane::server
