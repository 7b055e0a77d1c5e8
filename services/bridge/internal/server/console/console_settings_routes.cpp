#include "server/console/console_settings_routes.h"

#include <nlohmann/json.hpp>

#include "server/console/texts.h"
#include "server/kit/body.h"
#include "server/settings/settings.h"

namespace quorvane::server {
namespace {

using texts::kPortRange;

}  // namespace

Route portRoute(const ConsoleStateDeps& d) {
  return {"POST", "/local/port", Access::kConsole,
          [d](httpx::ResponseWriter&, httpx::Request& r) -> HandlerResult {
            auto body = readConsoleJSON(r);
            int64_t port = 0;
            base::Json out = base::Json::object();
            if (!body || !Fields(*body).Int("port", &port).ok() || port < 1024 || port > 65535) {
              out["ok"] = false;
              out["error"] = kPortRange;
              return Reply::JSON(std::move(out), 400);
            }
            if (auto st = d.settings.savePreferredListenPort(static_cast<int>(port)); !st) {
              out["ok"] = false;
              out["error"] = st.error().Message();
              return Reply::JSON(std::move(out), 500);
            }
            out["ok"] = true;
            out["port"] = port;
            return Reply::JSON(std::move(out));
          }};
}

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
