#include "server/console/console_routes.h"

#include <nlohmann/json.hpp>

#include "server/console/console_settings_routes.h"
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
  rows.push_back(stateRoute(s));
  append(rows, {
      // The window, port.
      windowShowRoute(s),
  });
  // A refused row is kept in the table's status, which the server checks once built.
  (void)table.Add(std::move(rows));
}

}  // namespace quorvane::server
