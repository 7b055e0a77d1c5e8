#include "server/console/console_routes.h"

#include <nlohmann/json.hpp>

#include "server/approvals/approval_routes.h"
#include "server/sessions/cache_flush_routes.h"
#include "server/console_rows.h"
#include "server/sessions/console_sessions.h"
#include "server/console/console_settings_routes.h"
#include "server/status/diagnostics.h"
#include "server/gateway/gateway_routes.h"
#include "server/events/hub_events.h"
#include "server/agents/agent_routes.h"
#include "server/relay/relay_routes.h"
#include "server/relay/relay_ssh_routes.h"
#include "server/index/sessions_index.h"
#include "server/sessions/sync_routes.h"
#include "server/update/update_routes.h"
#include "server/console/ui_serving.h"
#include "webui/embedded.h"

namespace quorvane::server {
namespace {

// The page and its files are fetched by the browser before any script could set a token.
Route page(std::string path, RouteHandler handler) {
  return {"GET", std::move(path), Access::kConsoleNoToken, std::move(handler)};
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
  // What each area's rows use.
  const GatewayDeps gateway{d.gatewaySessions, s.sessions.registry,
                            s.settings,   approvals,         s.tasks};
  const AgentDeps agents{s.sessions.registry, s.settings, s.tasks};
  const UpdateDeps update{s.version, s.settings, d.relays, s.tasks, d.clock};
  const RelayDeps relay{d.relays};
  const RelaySSHDeps relaySSH{s.settings, s.version};
  std::vector<Route> rows{
      // The page and its files.
      page("/ui",
           [token = d.token](httpx::ResponseWriter& w, httpx::Request&) {
             return serveLocalIndexHTML(w, token);
           }),
      page("/local/ui/brands/{name...}", serveLocalUIBrand),
      page("/local/ui/fonts/{name...}", serveLocalUIFont),
      // Nothing else lives under the page's folder.
      page("/local/ui/{name...}",
           [](httpx::ResponseWriter& w, httpx::Request&) -> HandlerResult {
             httpx::WriteTextError(w, 404, "404 page not found");
             return Reply::Written();
           }),
  };
  // One row per file of the page beside index.html, as the embedded set holds them.
  for (std::string_view file : webui::PageFiles()) {
    rows.push_back(page("/local/ui/" + std::string(file), serveLocalUIFile));
  }
  append(rows, {
      // Hub events, approvals, sessions.
      {"GET", "/local/events", Access::kConsoleQueryToken,
       [&bus](httpx::ResponseWriter& w, httpx::Request& r) -> HandlerResult {
         serveHubStream(w, r, bus, Sealing::kPlain);
         return Reply::Written();
       }},
      consoleExact("GET", "/local/approvals",
            [&approvals](httpx::ResponseWriter&, httpx::Request&) {
              return handleListApprovals(approvals);
            }),
      consoleExact("POST", "/local/approvals/{id...}/decide",
            [&approvals](httpx::ResponseWriter&, httpx::Request& r) {
              return handleLocalDecideApproval(approvals, r, r.PathValue("id"));
            }),
  });
  append(rows, localSessionRoutes(s.sessions));
  append(rows, gatewayRoutes(gateway));
  append(rows, agentRoutes(agents));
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
  append(rows, updateRoutes(update));
  append(rows, relayRoutes(relay));
  append(rows, relaySSHRoutes(relaySSH));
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
  // A refused row is kept in the table's status, which the server checks once built.
  (void)table.Add(std::move(rows));
}

}  // namespace quorvane::server
