#pragma once
// The console's small routes of its own: the preferred listen port and showing the desktop
// window. The pairing link, the paired devices and the allowed folders have their rows in their
// own areas.

#include "server/console/console_state.h"
#include "server/route_table.h"

namespace quorvane::server {

// The rows, each in its place in the console table.
Route portRoute(const ConsoleStateDeps& d);
Route windowShowRoute(const ConsoleStateDeps& d);

}  // namespace quorvane::server
