#include "server/console_routes.h"

#include <nlohmann/json.hpp>

#include "server/approval_routes.h"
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
#include "webui/embedded.h"

namespace quorvane::server {
namespace {

Route exact(std::string method, std::string path, RouteHandler handler) {
  return {std::move(method), std::move(path), Access::kConsole, std::move(handler), Match::kExact};
}

Route prefix(std::string method, std::string path, RouteHandler handler) {
  return {std::move(method), std::move(path), Access::kConsole, std::move(handler), Match::kPrefix};
}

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
      exact("GET", "/ui",
            [token = d.token](httpx::ResponseWriter& w, httpx::Request&) {
              return serveLocalIndexHTML(w, token);
            }),
  };
  // One row per file of the page beside index.html, as the embedded set holds them.
  for (std::string_view file : webui::PageFiles()) {
    rows.push_back(exact("GET", "/local/ui/" + std::string(file), serveLocalUIFile));
  }
  append(rows, {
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
      prefix("GET", "/local/ui/brands/", serveLocalUIBrand),
      prefix("GET", "/local/ui/fonts/", serveLocalUIFont),
  });
  append(rows, gatewayRoutes(d));
  append(rows, agentRoutes(d));
  append(rows, {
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
