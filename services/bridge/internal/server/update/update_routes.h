#pragma once
// The console's update rows: the release check, the bridge's own update and restart, and the
// relay's update ("/local/update/..."). What the bridge update calls (its self-update, the host's
// steps before a restart and the re-exec) comes from the host, and tests replace it.

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "server/routing/route_table.h"
#include "server/update/update_hooks.h"

namespace quorvane::server {

class RelayState;
class Settings;

// What the rows read: the bridge's version, the settings (the relay target), the relay
// profiles, the host's part of the update, and the task group and clock of the restart task.
struct UpdateDeps {
  std::string version;
  const Settings& settings;
  RelayState& relays;
  base::TaskGroup& tasks;
  base::ClockPtr clock;  // null: the machine's
  std::string component;                // the release files' name prefix; blank: the bridge's
  std::function<void()> beforeRestart;  // the host's steps before the re-exec; empty: none
  UpdateHooks hooks;
};

void AddUpdateRoutes(RouteTable& table, const UpdateDeps& deps);

}  // namespace quorvane::server
