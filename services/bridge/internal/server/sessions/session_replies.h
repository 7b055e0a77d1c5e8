#pragma once
// What the device's session routes and the console's twins (console_sessions.h) share: the
// area's dependencies and the steps of each request, each route replying in its own form.

#include <functional>
#include <memory>
#include <string>

#include "base/task_group.h"
#include "server/routing/route_table.h"
#include "server/runs/run.h"
#include "server/turns/turn_dispatch.h"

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
class WorkspaceSync;

struct SessionRoutesDeps {
  std::shared_ptr<store::SessionStore> store;
  std::shared_ptr<provider::Registry> registry;  // may be null
  SessionsIndex& sessions;
  RunRegistry& runs;
  TurnDispatcher& turns;
  const Settings& settings;
  EventBus& bus;
  base::TaskGroup& tasks;  // session warm-ups
  WorkspaceSync& sync;     // the workspace sync document
};

// What the device's and the console's session routes share; each replies in its own form.
// {"sessions": the merged list}
HandlerResult listSessionsReply(const SessionRoutesDeps& d);
// The longest session title, in characters, that a device or the console may give: far past
// anything shown in a list, short enough that the events announcing titles stay small.
inline constexpr size_t kMaxSessionTitle = 1024;
// Creates a bridge session in a checked workspace, drops the cached list and announces it:
// 201 {"session"}; 400 for a title (trimmed) longer than kMaxSessionTitle.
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
// How a send fills in the model its body leaves out.
enum class ModelFallback {
  kNewAgentSessionsOnly,  // the session's model unless the agent already has a session
  kAlways,                // the session's model
};
// The steps of a send before its dispatch, in this order: the session (404 "session not
// found"), its agent (400 "provider unavailable"), its folder (403), then the body, which
// `readBody` gives only now (400 "prompt is required" when it does not decode or has no
// prompt; 413 when it passed the reader's cap or the prompt, trimmed, is longer than
// kMaxPromptBytes). Prompt, model and effort come trimmed.
HttpResult<TurnSpec> prepareTurn(const SessionRoutesDeps& d, const std::string& id,
                                 const std::function<base::Result<base::Json>()>& readBody,
                                 ModelFallback fallback, std::string source);
// {"ok": true}: starts the queue advance on a task of its own.
HandlerResult flushQueueReply(const SessionRoutesDeps& d, const std::string& id);

}  // namespace quorvane::server
