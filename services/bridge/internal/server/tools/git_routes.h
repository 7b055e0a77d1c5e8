#pragma once
// The device's git routes for a session's working directory (the work itself is git_tools').

#include <string>
#include <vector>

#include "server/routing/route_table.h"

namespace quorvane::server {

class SessionsIndex;
class Settings;

struct GitRoutesDeps {
  const SessionsIndex& sessions;
  const Settings& settings;
};

void AddGitRoutes(RouteTable& table, const GitRoutesDeps& deps);

// A session's working directory for the git tools: its workspace (the first allowed folder
// when it has none), checked against the allowed folders for the bridge's own sessions; 404
// for an unknown session or a missing folder, 403 for one outside the allowed folders.
HttpResult<std::string> resolveSessionGitDir(const SessionsIndex& sessions,
                                             const std::vector<std::string>& allowed,
                                             const std::string& sessionId);

}  // namespace quorvane::server
