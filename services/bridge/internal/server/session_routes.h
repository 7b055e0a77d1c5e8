#pragma once
// The device API's session routes: list, create, open (paged), delete, send and follow a turn,
// re-attach, edit and flush the queue, cancel.

#include <memory>

#include "base/task_group.h"
#include "server/route_table.h"

namespace quorvane::provider {
class Registry;
}
namespace quorvane::store {
class SessionStore;
}

namespace quorvane::server {

class EventBus;
class RunRegistry;
class SessionsIndex;
class Settings;
class TurnDispatcher;

struct SessionRoutesDeps {
  std::shared_ptr<store::SessionStore> store;
  std::shared_ptr<provider::Registry> registry;  // may be null
  SessionsIndex& sessions;
  RunRegistry& runs;
  TurnDispatcher& turns;
  const Settings& settings;
  EventBus& bus;
  base::TaskGroup& tasks;  // session warm-ups
};

void AddSessionRoutes(RouteTable& table, const SessionRoutesDeps& deps);

}  // namespace quorvane::server
