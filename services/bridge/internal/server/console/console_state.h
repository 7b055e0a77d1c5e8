#pragma once
// The console state document (GET /local/state): the bridge, its agents, the paired and the
// attached devices, the pairing link, the relay target, the session counts and the gateway key.

#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/task_group.h"
#include "server/console/adb_cache.h"
#include "server/routing/route_table.h"
#include "server/sessions/session_routes.h"

namespace quorvane::security {
class AuthManager;
}

namespace quorvane::server {

class Pairing;
class Settings;

// What the state document and the console's small routes (console_settings_routes.h) use.
struct ConsoleStateDeps {
  std::string deviceName;
  std::string version;
  std::shared_ptr<security::AuthManager> auth;  // may be null (nothing paired)
  Settings& settings;
  Pairing& pairing;
  ADBDeviceCache& adb;
  SessionRoutesDeps sessions;
  base::TaskGroup& tasks;
  std::function<std::string()> gatewayKey;  // empty until the gateway has its key
  std::function<void()> showWindow;         // the host's window; empty: none
};

// The state document.
base::Json consoleState(const ConsoleStateDeps& d, bool refresh);

// The console's row of the state document.
Route stateRoute(const ConsoleStateDeps& d);

}  // namespace quorvane::server
