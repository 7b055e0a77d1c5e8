#pragma once
// The console state document and the console's small routes: the pairing link as a QR image
// and its renewal, revoking a device, the allowed folders, the preferred listen port, showing
// the desktop window; and the cache of attached ADB devices that the state shows.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/task_group.h"
#include "discovery/device_lookup.h"
#include "server/route_table.h"
#include "server/session_routes.h"

namespace quorvane::security {
class AuthManager;
}

namespace quorvane::server {

class DeviceRequests;
class Pairing;

// One attached Android device as adb lists it.
using ADBDevice = discovery::ADBDevice;

// The ADB devices, looked up at most once per adbCacheTtl while requests keep coming.
class ADBDeviceCache {
 public:
  using Lookup = std::function<std::vector<ADBDevice>()>;
  // Without a look-up the list is empty.
  explicit ADBDeviceCache(Lookup lookup) : lookup_(std::move(lookup)) {}
  std::vector<ADBDevice> cachedADBDevices();

 private:
  const Lookup lookup_;
  mutable std::shared_mutex mu_;  // guards cache_ and cachedAt_; never held during a look-up
  std::vector<ADBDevice> cache_;
  base::SteadyClock::time_point cachedAt_{};  // zero until the first look-up
};

struct ConsoleStateDeps {
  std::string deviceName;
  std::string version;
  std::shared_ptr<security::AuthManager> auth;  // may be null (nothing paired)
  Settings& settings;
  Pairing& pairing;
  ADBDeviceCache& adb;
  DeviceRequests& deviceRequests;
  SessionRoutesDeps sessions;
  base::TaskGroup& tasks;
  std::function<std::string()> gatewayKey;  // empty until the gateway has its key
};

// The state document (GET /local/state).
base::Json consoleState(const ConsoleStateDeps& d, bool refresh);

// The console's rows of the state and small routes, in the console table's order.
Route stateRoute(const ConsoleStateDeps& d);
Route qrRoute(const ConsoleStateDeps& d);
Route pairRefreshRoute(const ConsoleStateDeps& d);
Route revokeRoute(const ConsoleStateDeps& d);
Route addAllowedDirRoute(const ConsoleStateDeps& d);
Route removeAllowedDirRoute(const ConsoleStateDeps& d);
Route portRoute(const ConsoleStateDeps& d);
Route windowShowRoute(const ConsoleStateDeps& d);

}  // namespace quorvane::server
