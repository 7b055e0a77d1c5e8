#include "server/console/console_settings_routes.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "security/auth_manager.h"
#include "server/console/texts.h"
#include "server/gate/device_requests.h"
#include "server/kit/body.h"
#include "server/pairing/pairing.h"
#include "server/pairing/qr_png.h"
#include "server/settings/settings.h"

namespace quorvane::server {
namespace {

using texts::kPortRange;
using texts::kKeepOneDir;

}  // namespace

Route qrRoute(const ConsoleStateDeps& d) {
  return {"GET", "/local/qr.png", Access::kConsoleQueryToken,
          [d](httpx::ResponseWriter& w, httpx::Request&) -> HandlerResult {
            auto png = QRCodePNG(d.pairing.currentPairURI());
            if (!png) {
              httpx::WriteTextError(w, 500, "qr error");
              return Reply::Written();
            }
            w.Header().Set("Content-Type", "image/png");
            w.Header().Set("Cache-Control", "no-store");
            w.WriteHeader(200);
            (void)w.Write(*png);
            return Reply::Written();
          }};
}

Route pairRefreshRoute(const ConsoleStateDeps& d) {
  return {"POST", "/local/pair/refresh", Access::kConsole,
          [d](httpx::ResponseWriter&, httpx::Request& r) -> HandlerResult {
            auto [link, expiry] = d.pairing.refreshPairURI(bodyTextOrEmpty(readConsoleJSON(r), "mode"));
            base::Json out = base::Json::object();
            out["pairUri"] = link;
            out["pairMode"] = d.pairing.mode();
            out["expiresUnixMs"] = base::UnixMillis(expiry);
            return Reply::JSON(std::move(out));
          }};
}

Route revokeRoute(const ConsoleStateDeps& d) {
  return {"POST", "/local/devices/revoke", Access::kConsole,
          [d](httpx::ResponseWriter&, httpx::Request& r) -> HandlerResult {
            const std::string id = bodyTextOrEmpty(readConsoleJSON(r), "deviceId");
            if (!id.empty() && d.auth) {
              auto revoked = d.auth->RevokeDevice(id);
              // Its open encrypted requests (streams included) end with it, saved or not.
              if (!revoked || *revoked) d.deviceRequests.endAll(id);
              if (!revoked) {
                return HttpFail(500, "could not save the paired devices: " +
                                         revoked.error().Message());
              }
            }
            base::Json out = base::Json::object();
            out["ok"] = true;
            return Reply::JSON(std::move(out));
          }};
}

Route addAllowedDirRoute(const ConsoleStateDeps& d) {
  return {"POST", "/local/allow-dirs", Access::kConsole,
          [d](httpx::ResponseWriter&, httpx::Request& r) -> HandlerResult {
            const std::string dir(base::TrimSpace(bodyTextOrEmpty(readConsoleJSON(r), "dir")));
            base::Status saved = base::Ok();
            if (!dir.empty()) {
              std::error_code ec;
              auto abs = std::filesystem::absolute(dir, ec);
              // "/x/y/" is the folder "/x/y".
              std::string clean = abs.lexically_normal().string();
              while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
              if (!ec) d.settings.addAllowedDir(clean, &saved);
            }
            base::Json out = base::Json::object();
            out["allowedDirs"] = allowedDirsJson(d.settings);
            // The folder is allowed now, but a restart would forget it: the reply says so.
            if (!saved) {
              out["error"] = "the folder is allowed until the bridge restarts, but saving it "
                             "failed: " + saved.error().Message();
              return Reply::JSON(std::move(out), 500);
            }
            return Reply::JSON(std::move(out));
          }};
}

Route removeAllowedDirRoute(const ConsoleStateDeps& d) {
  return {"DELETE", "/local/allow-dirs", Access::kConsole,
          [d](httpx::ResponseWriter&, httpx::Request& r) -> HandlerResult {
            const std::string dir(base::TrimSpace(bodyTextOrEmpty(readConsoleJSON(r), "dir")));
            const bool removed = !dir.empty() && d.settings.removeAllowedDir(dir);
            base::Json out = base::Json::object();
            out["ok"] = removed;
            out["allowedDirs"] = allowedDirsJson(d.settings);
            if (!removed) out["error"] = kKeepOneDir;
            return Reply::JSON(std::move(out));
          }};
}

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
