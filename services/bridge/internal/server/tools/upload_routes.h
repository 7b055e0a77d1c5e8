#pragma once
// The device's image upload route.

#include "base/task_group.h"
#include "server/routing/route_table.h"

namespace quorvane::security {
class AuthManager;
}

namespace quorvane::server {

class Settings;

struct UploadRoutesDeps {
  const Settings& settings;     // the allowed folders
  base::TaskGroup& tasks;       // pruning old uploads
  security::AuthManager* auth;  // whether the device is still paired once its body is in
};

void AddUploadRoutes(RouteTable& table, const UploadRoutesDeps& deps);

}  // namespace quorvane::server
