#pragma once
// The device's image upload route.

#include "base/task_group.h"
#include "server/route_table.h"

namespace quorvane::server {

class Settings;

struct UploadRoutesDeps {
  const Settings& settings;  // the allowed folders
  base::TaskGroup& tasks;    // pruning old uploads
};

void AddUploadRoutes(RouteTable& table, const UploadRoutesDeps& deps);

}  // namespace quorvane::server
