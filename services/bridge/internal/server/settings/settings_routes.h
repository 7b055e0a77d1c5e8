#pragma once
// The console's rows of the settings: the allowed folders ("/local/allow-dirs"), adding one and
// removing one, each answered with the list as it stands, and the preferred listen port
// ("/local/port").

#include "base/json.h"
#include "server/routing/route_table.h"

namespace quorvane::server {

class Settings;

// The allowed folders as the console state lists them; the folder rows answer with the same list.
base::Json allowedDirsJson(const Settings& settings);

void AddSettingsRoutes(RouteTable& table, Settings& settings);

}  // namespace quorvane::server
