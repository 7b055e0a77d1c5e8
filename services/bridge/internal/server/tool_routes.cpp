#include "server/server.h"

namespace quorvane::server {

void Server::routesTools() {
  auto self = this;  // the Server outlives its router
  using Method = void (Server::*)(httpx::ResponseWriter&, httpx::Request&);
  static constexpr std::pair<const char*, Method> kRoutes[] = {
      {"POST /api/v1/terminal/exec", &Server::handleTerminalExec},
      {"POST /api/v1/terminal/cancel", &Server::handleTerminalCancel},
      {"POST /api/v1/sessions/{id}/upload", &Server::handleUploadAttachment},
      {"GET /api/v1/sessions/{id}/git/status", &Server::handleSessionGitStatus},
      {"POST /api/v1/sessions/{id}/git/diff", &Server::handleSessionGitDiff},
      {"POST /api/v1/sessions/{id}/git/discard", &Server::handleSessionGitDiscard},
      {"POST /api/v1/sessions/{id}/git/commit", &Server::handleSessionGitCommit},
      {"POST /api/v1/preview/http", &Server::handlePreviewHTTP},
  };
  for (const auto& [pattern, method] : kRoutes) {
    mux_.Handle(pattern, [self, method](httpx::ResponseWriter& w, httpx::Request& r) {
      (self->*method)(w, r);
    });
  }
}

}  // namespace quorvane::server
