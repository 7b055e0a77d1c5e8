#include "server/console_routes.h"

#include <nlohmann/json.hpp>

#include "server/approval_routes.h"
#include "server/console_rows.h"
#include "server/console_sessions.h"
#include "server/diagnostics.h"
#include "server/gateway_routes.h"
#include "server/hub_events.h"
#include "server/provider_routes.h"
#include "server/relay_routes.h"
#include "server/relay_ssh_routes.h"
#include "server/sessions_index.h"
#include "server/sync_routes.h"
#include "server/update_routes.h"
#include "server/ui_serving.h"

namespace quorvane::server {
namespace {

void append(std::vector<Route>& rows, std::vector<Route> more) {
  for (Route& r : more) rows.push_back(std::move(r));
}

}  // namespace

void AddConsoleRoutes(RouteTable& table, const ConsoleDeps& d) {
  const ConsoleStateDeps& s = d.state;
  ApprovalBroker& approvals = d.approvals;
  EventBus& bus = d.bus;
  const DiagLog& diag = d.diag;
  std::vector<Route> rows{
      // The page and its files.
      consoleExact("GET", "/ui",
            [token = d.token](httpx::ResponseWriter& w, httpx::Request&) {
              return serveLocalIndexHTML(w, token);
            }),
      consoleExact("GET", "/local/ui/style.css", serveLocalUIFile),
      consoleExact("GET", "/local/ui/app.js", serveLocalUIFile),
      consoleExact("GET", "/local/ui/i18n.js", serveLocalUIFile),
      consoleExact("GET", "/local/ui/sessions_ui.js", serveLocalUIFile),
      consoleExact("GET", "/local/ui/agents_ui.js", serveLocalUIFile),
      consoleExact("GET", "/local/ui/favicon.png", serveLocalUIFile),
      // Hub events, approvals, sessions.
      consoleExact("GET", "/local/events",
            [&bus](httpx::ResponseWriter& w, httpx::Request& r) -> HandlerResult {
              serveHubStream(w, r, bus, Sealing::kPlain);
              return Reply::Written();
            }),
      consoleExact("GET", "/local/approvals",
            [&approvals](httpx::ResponseWriter&, httpx::Request&) {
              return handleListApprovals(approvals);
            }),
      {"POST", "/local/approvals/", Access::kConsole,
       [&approvals](httpx::ResponseWriter&, httpx::Request& r) {
         return handleLocalDecideApproval(approvals, r, r.PathValue("id"));
       },
       Match::kPrefixSuffix, "/decide"},
      consolePrefix("", "/local/sessions",
             [sessions = s.sessions](httpx::ResponseWriter& w, httpx::Request& r) {
               return handleLocalSessionsRoute(sessions, w, r);
             }),
      consolePrefix("GET", "/local/ui/brands/", serveLocalUIBrand),
      consolePrefix("GET", "/local/ui/fonts/", serveLocalUIFont),
  };
  append(rows, gatewayRoutes(d));
  append(rows, agentRoutes(d));
  append(rows, {
      // State, sync, logs.
      stateRoute(s),
      consoleExact("GET", "/local/sync",
            [&sync = d.sync](httpx::ResponseWriter&, httpx::Request&) {
              return handleLocalGetSync(sync);
            }),
      consoleExact("PUT", "/local/sync",
            [&sync = d.sync](httpx::ResponseWriter&, httpx::Request& r) {
              return handleLocalPutSync(sync, r);
            }),
      consoleExact("POST", "/local/cache/flush",
            [&sessions = s.sessions.sessions](httpx::ResponseWriter&, httpx::Request&) {
              return handleLocalFlushCache(sessions);
            }),
      consoleExact("GET", "/local/logs",
            [&diag](httpx::ResponseWriter&, httpx::Request&) -> HandlerResult {
              return Reply::JSON(diagLogsJson(diag));
            }),
  });
  append(rows, updateRoutes(d));
  append(rows, relayRoutes(d));
  append(rows, relaySSHRoutes(d));
  append(rows, {
      // The window, pairing, devices, folders, port.
      windowShowRoute(s),
      pairRefreshRoute(s),
      qrRoute(s),
      revokeRoute(s),
      addAllowedDirRoute(s),
      removeAllowedDirRoute(s),
      portRoute(s),
  });
  table.Add(std::move(rows));
}

}  // namespace quorvane::server
