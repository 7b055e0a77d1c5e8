#pragma once
// The console's update rows: the release check, the bridge's own update and restart, and the
// relay's update ("/local/update/..."). What the bridge update calls (its self-update and the
// re-exec) comes from the settings' update hooks, which tests replace.

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task_group.h"
#include "server/route_table.h"

namespace quorvane::server {

class RelayState;
class Settings;

// What the rows read: the bridge's version, the settings (relay target, update component,
// hooks), the relay profiles, and the task group and clock of the restart task.
struct UpdateDeps {
  std::string version;
  Settings& settings;
  RelayState& relays;
  base::TaskGroup& tasks;
  base::ClockPtr clock;  // null: the machine's
};

// The rows in the console table's order.
std::vector<Route> updateRoutes(const UpdateDeps& deps);

}  // namespace quorvane::server
