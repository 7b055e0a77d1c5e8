#include "server/sessions/session_routes.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "httpx/request.h"
#include "provider/registry.h"
#include "security/workdir.h"
#include "server/events/hub_events.h"
#include "server/kit/body.h"
#include "server/runs/run_registry.h"
#include "server/sessions/cache_flush_routes.h"
#include "server/sessions/console_sessions.h"
#include "server/sessions/sync_routes.h"
#include "server/index/sessions_index.h"
#include "server/sessions/texts.h"
#include "server/settings/settings.h"
#include "server/turns/turn_dispatch.h"
#include "server/turns/turn_stream.h"
#include "store/session_store.h"

namespace quorvane::server {
namespace {

class SessionRoutes {
 public:
  explicit SessionRoutes(const SessionRoutesDeps& d) : d_(d) {}

  HandlerResult list() { return listSessionsReply(d_); }

  HandlerResult create(httpx::Request& r) {
    auto body = readSealedBody(r);
    if (!body) return std::unexpected(body.error());
    std::string providerId, title, workdir, model;
    auto keys = Fields(*body)
                    .Object()
                    .Texts({{"providerId", &providerId},
                            {"title", &title},
                            {"workdir", &workdir},
                            {"model", &model}})
                    .Check();
    if (!keys) return std::unexpected(keys.error());
    return createSessionReply(d_, providerId, title, workdir, model);
  }

  HandlerResult get(httpx::Request& r) {
    const std::string id = r.PathValue("id");
    discovery::PageWindow window;
    window.before = base::ParseInt(base::TrimSpace(r.QueryValue("before")));
    window.limit = base::ParseInt(base::TrimSpace(r.QueryValue("limit")));
    auto detail = d_.sessions.loadSessionPage(id, window);
    if (!detail) return HttpFail(sessionOpenStatus(detail.error()), detail.error().Message());

    if (!detail->RemoteSessionID.empty() && d_.registry) {
      // Loads the agent's session ahead of the next turn; the reply does not wait for it.
      (void)d_.tasks.Go([registry = d_.registry, provider = detail->ProviderID,
                         remote = detail->RemoteSessionID,
                         dir = detail->Workdir] { registry->WarmSession(provider, remote, dir); });
    }
    base::Json out = base::Json::object();
    out["session"] = detail->ToJson();
    out["queue"] = queueToJson(d_.runs.listQueue(id));
    return Reply::JSON(std::move(out));
  }

  HandlerResult remove(httpx::Request& r) {
    const std::string id = r.PathValue("id");
    d_.store->Delete(id);
    // Its queued prompts have no session left to run in.
    d_.runs.forgetQueue(id);
    d_.sessions.invalidateSessionsCache();
    HubEvent ev;
    ev.Type = "session_deleted";
    ev.SubjectID = id;
    d_.bus.publish(std::move(ev));
    base::Json out = base::Json::object();
    out["deleted"] = true;
    return Reply::JSON(std::move(out));
  }

  HandlerResult send(httpx::ResponseWriter& w, httpx::Request& r) {
    auto spec = prepareTurn(
        d_, r.PathValue("id"), [&r] { return readEncryptedJSON(r); },
        ModelFallback::kNewAgentSessionsOnly, "mobile");
    if (!spec) return std::unexpected(spec.error());
    auto out = d_.turns.dispatchOrEnqueueTurn(std::move(*spec));
    if (out.queueFull) return HttpFail(429, queueFullMessage());
    if (out.queued) {
      writeSingleEncryptedSSE(w, r, std::string(provider::kEventQueued), texts::kQueuedOnComputer, "",
                              "");
    } else {
      pipeRunToEncryptedSSE(w, r, out.run, std::move(out.subscription));
    }
    return Reply::Written();
  }

  HandlerResult stream(httpx::ResponseWriter& w, httpx::Request& r) {
    pipeRunToEncryptedSSE(w, r, activeRunOf(d_, r.PathValue("id")));
    return Reply::Written();
  }

  HandlerResult deleteQueue(httpx::Request& r) {
    return deleteQueueReply(d_, r.PathValue("id"), std::string(base::TrimSpace(r.QueryValue("qid"))));
  }

  HandlerResult flushQueue(httpx::Request& r) { return flushQueueReply(d_, r.PathValue("id")); }

  HandlerResult cancel(httpx::Request& r) { return cancelReply(d_, r.PathValue("id")); }

 private:
  SessionRoutesDeps d_;
};

}  // namespace

void AddSessionRoutes(RouteTable& table, const SessionRoutesDeps& deps) {
  auto s = std::make_shared<SessionRoutes>(deps);
  auto body = [s](HandlerResult (SessionRoutes::*fn)(httpx::Request&)) -> RouteHandler {
    return [s, fn](httpx::ResponseWriter&, httpx::Request& r) { return ((*s).*fn)(r); };
  };
  auto streamed = [s](HandlerResult (SessionRoutes::*fn)(httpx::ResponseWriter&,
                                                         httpx::Request&)) -> RouteHandler {
    return [s, fn](httpx::ResponseWriter& w, httpx::Request& r) { return ((*s).*fn)(w, r); };
  };
  table.Add({
      {"GET", "/api/v1/sessions", Access::kSigned,
       [s](httpx::ResponseWriter&, httpx::Request&) { return s->list(); }},
      {"POST", "/api/v1/sessions", Access::kSigned, body(&SessionRoutes::create)},
      {"GET", "/api/v1/sessions/{id}", Access::kSigned, body(&SessionRoutes::get)},
      {"DELETE", "/api/v1/sessions/{id}", Access::kSigned, body(&SessionRoutes::remove)},
      {"POST", "/api/v1/sessions/{id}/messages", Access::kSigned, streamed(&SessionRoutes::send)},
      {"GET", "/api/v1/sessions/{id}/stream", Access::kSigned, streamed(&SessionRoutes::stream)},
      {"DELETE", "/api/v1/sessions/{id}/queue", Access::kSigned, body(&SessionRoutes::deleteQueue)},
      {"POST", "/api/v1/sessions/{id}/queue/flush", Access::kSigned,
       body(&SessionRoutes::flushQueue)},
      {"POST", "/api/v1/sessions/{id}/cancel", Access::kSigned, body(&SessionRoutes::cancel)},
  });
  (void)table.Add(localSessionRoutes(deps));
  (void)table.Add(syncRoutes(deps.sync));
  (void)table.Add(cacheFlushRoutes(deps.sessions));
}

}  // namespace quorvane::server
