#include "server/console/console_settings_routes.h"

#include <nlohmann/json.hpp>

namespace quorvane::server {

Route windowShowRoute(const ConsoleStateDeps& d) {
  return {"POST", "/local/window/show", Access::kConsoleNoToken,
          [d](httpx::ResponseWriter&, httpx::Request&) -> HandlerResult {
            if (d.showWindow) (void)d.tasks.Go(d.showWindow);
            base::Json out = base::Json::object();
            out["ok"] = true;
            return Reply::JSON(std::move(out));
          }};
}

}  // namespace quorvane::server
