#pragma once
// The device API's session routes: list, create, open (paged), delete, send and follow a turn,
// re-attach, edit and flush the queue, cancel.

#include <memory>
#include <string>

#include "base/task_group.h"
#include "server/route_table.h"
#include "server/run.h"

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

// What the device's and the console's session routes share; each replies in its own form.
// {"sessions": the merged list}
HandlerResult listSessionsReply(const SessionRoutesDeps& d);
// Creates a bridge session in a checked workspace, drops the cached list and announces it:
// 201 {"session"}.
HandlerResult createSessionReply(const SessionRoutesDeps& d, const std::string& providerId,
                                 const std::string& title, const std::string& workdir,
                                 const std::string& model);
// The session's active run, under its id or its agent-side id; null when none.
std::shared_ptr<DetachedRun> activeRunOf(const SessionRoutesDeps& d, const std::string& id);
// {"cancelled"}: cancels the session's active run.
HandlerResult cancelReply(const SessionRoutesDeps& d, const std::string& id);
// {"queue"}: removes one queued turn, or all of them for an empty `qid`.
HandlerResult deleteQueueReply(const SessionRoutesDeps& d, const std::string& id,
                               const std::string& qid);
// {"ok": true}: starts the queue advance on a task of its own.
HandlerResult flushQueueReply(const SessionRoutesDeps& d, const std::string& id);

}  // namespace quorvane::server
