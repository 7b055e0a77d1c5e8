#include "server/console_routes.h"

#include <nlohmann/json.hpp>

#include "server/approval_routes.h"
#include "server/console_sessions.h"
#include "server/diagnostics.h"
#include "server/hub_events.h"
#include "server/sessions_index.h"
#include "server/sync_routes.h"
#include "server/ui_serving.h"

namespace quorvane::server {
namespace {

HandlerResult consoleNotBuilt(httpx::ResponseWriter&, httpx::Request&) {
  return HttpFail(501, "not available in this build");
}

Route exact(std::string method, std::string path, RouteHandler handler) {
  return {std::move(method), std::move(path), Access::kConsole, std::move(handler), Match::kExact};
}

Route prefix(std::string method, std::string path, RouteHandler handler) {
  return {std::move(method), std::move(path), Access::kConsole, std::move(handler), Match::kPrefix};
}

}  // namespace

void AddConsoleRoutes(RouteTable& table, const ConsoleDeps& d) {
  const ConsoleStateDeps& s = d.state;
  ApprovalBroker& approvals = d.approvals;
  EventBus& bus = d.bus;
  const DiagLog& diag = d.diag;
  table.Add({
      // The page and its files.
      exact("GET", "/ui",
            [token = d.token](httpx::ResponseWriter& w, httpx::Request&) {
              return serveLocalIndexHTML(w, token);
            }),
      exact("GET", "/local/ui/style.css", consoleNotBuilt),
      exact("GET", "/local/ui/app.js", consoleNotBuilt),
      exact("GET", "/local/ui/i18n.js", consoleNotBuilt),
      exact("GET", "/local/ui/sessions_ui.js", consoleNotBuilt),
      exact("GET", "/local/ui/agents_ui.js", consoleNotBuilt),
      exact("GET", "/local/ui/favicon.png", consoleNotBuilt),
      // Hub events, approvals, sessions.
      exact("GET", "/local/events",
            [&bus](httpx::ResponseWriter& w, httpx::Request& r) -> HandlerResult {
              serveHubStream(w, r, bus, Sealing::kPlain);
              return Reply::Written();
            }),
      exact("GET", "/local/approvals",
            [&approvals](httpx::ResponseWriter&, httpx::Request&) {
              return handleListApprovals(approvals);
            }),
      {"POST", "/local/approvals/", Access::kConsole,
       [&approvals](httpx::ResponseWriter&, httpx::Request& r) {
         return handleLocalDecideApproval(approvals, r, r.PathValue("id"));
       },
       Match::kPrefixSuffix, "/decide"},
      prefix("", "/local/sessions",
             [sessions = s.sessions](httpx::ResponseWriter& w, httpx::Request& r) {
               return handleLocalSessionsRoute(sessions, w, r);
             }),
      prefix("GET", "/local/ui/brands/", consoleNotBuilt),
      prefix("GET", "/local/ui/fonts/", consoleNotBuilt),
      // The OpenAI-compatible gateway.
      exact("GET", "/local/v1/models", consoleNotBuilt),
      exact("POST", "/local/v1/chat/completions", consoleNotBuilt),
      // Agents.
      exact("POST", "/local/providers/start", consoleNotBuilt),
      exact("POST", "/local/providers/stop", consoleNotBuilt),
      exact("POST", "/local/providers/terminal", consoleNotBuilt),
      exact("GET", "/local/providers/env", consoleNotBuilt),
      exact("POST", "/local/providers/refresh", consoleNotBuilt),
      exact("GET", "/local/providers/updates", consoleNotBuilt),
      exact("POST", "/local/providers/install", consoleNotBuilt),
      exact("POST", "/local/providers/runtime-dir", consoleNotBuilt),
      exact("GET", "/local/acp-agents", consoleNotBuilt),
      exact("POST", "/local/acp-agents", consoleNotBuilt),
      prefix("DELETE", "/local/acp-agents/", consoleNotBuilt),
      // State, sync, logs.
      stateRoute(s),
      exact("GET", "/local/sync",
            [&sync = d.sync](httpx::ResponseWriter&, httpx::Request&) {
              return handleLocalGetSync(sync);
            }),
      exact("PUT", "/local/sync",
            [&sync = d.sync](httpx::ResponseWriter&, httpx::Request& r) {
              return handleLocalPutSync(sync, r);
            }),
      exact("POST", "/local/cache/flush",
            [&sessions = s.sessions.sessions](httpx::ResponseWriter&, httpx::Request&) {
              return handleLocalFlushCache(sessions);
            }),
      exact("GET", "/local/logs",
            [&diag](httpx::ResponseWriter&, httpx::Request&) -> HandlerResult {
              return Reply::JSON(diagLogsJson(diag));
            }),
      // Updates.
      exact("GET", "/local/update/check", consoleNotBuilt),
      exact("POST", "/local/update/bridge", consoleNotBuilt),
      exact("POST", "/local/update/relay", consoleNotBuilt),
      // Relays.
      exact("GET", "/local/relays", consoleNotBuilt),
      exact("POST", "/local/relays", consoleNotBuilt),
      exact("DELETE", "/local/relays", consoleNotBuilt),
      exact("POST", "/local/relays/activate", consoleNotBuilt),
      exact("POST", "/local/relays/probe", consoleNotBuilt),
      exact("GET", "/local/relays/ssh/pubkey", consoleNotBuilt),
      exact("POST", "/local/relays/ssh/keygen", consoleNotBuilt),
      exact("POST", "/local/relays/ssh/setup-key", consoleNotBuilt),
      exact("POST", "/local/relays/ssh/exec", consoleNotBuilt),
      // The window, pairing, devices, folders, port.
      windowShowRoute(s),
      pairRefreshRoute(s),
      qrRoute(s),
      revokeRoute(s),
      addAllowedDirRoute(s),
      removeAllowedDirRoute(s),
      portRoute(s),
  });
}

}  // namespace quorvane::server
