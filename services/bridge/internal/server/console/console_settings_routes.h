#pragma once
// The console's small routes that change how this bridge is set up: the pairing link as a QR
// image and its renewal, revoking a paired device, the allowed folders, the preferred listen
// port; and showing the desktop window.

#include "server/console/console_state.h"
#include "server/route_table.h"

namespace quorvane::server {

// The rows, each in its place in the console table.
Route qrRoute(const ConsoleStateDeps& d);
Route pairRefreshRoute(const ConsoleStateDeps& d);
Route revokeRoute(const ConsoleStateDeps& d);
Route addAllowedDirRoute(const ConsoleStateDeps& d);
Route removeAllowedDirRoute(const ConsoleStateDeps& d);
Route portRoute(const ConsoleStateDeps& d);
Route windowShowRoute(const ConsoleStateDeps& d);

}  // namespace quorvane::server
