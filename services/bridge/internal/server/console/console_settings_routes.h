#pragma once
// The console's small route of its own: showing the desktop window. The pairing link, the paired
// devices, the allowed folders and the listen port have their rows in their own areas.

#include "server/console/console_state.h"
#include "server/routing/route_table.h"

namespace quorvane::server {

// The rows, each in its place in the console table.
Route windowShowRoute(const ConsoleStateDeps& d);

}  // namespace quorvane::server
