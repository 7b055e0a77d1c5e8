#pragma once
// The console's update rows: the release check, the bridge's own update and restart, and the
// relay's update ("/local/update/...").

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/route_table.h"

namespace quorvane::server {

class RelayState;
class Settings;

// What the rows read: the bridge's version, the settings (relay target, update component,
// before-restart hook) and the relay profiles.
struct UpdateDeps {
  std::string version;
  Settings& settings;
  RelayState& relays;
};

// The rows in the console table's order.
std::vector<Route> updateRoutes(const UpdateDeps& deps);

// What the bridge update calls: the self-update itself and the re-exec that ends this process
// image (it returns only when the exec failed). Tests replace them; an empty function restores
// the real one.
struct UpdateHooks {
  std::function<base::Result<std::string>(const base::ContextPtr& ctx,
                                          const std::string& component,
                                          const std::string& current, const std::string& prefix)>
      selfUpdate;
  std::function<void()> restart;
};
void setUpdateHooksForTest(UpdateHooks hooks);

}  // namespace quorvane::server
