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

HandlerResult listSessionsReply(const SessionRoutesDeps& d) {
  base::Json list = base::Json::array();
  for (const auto& s : d.sessions.listMergedSessions()) list.push_back(s.ToJson());
  base::Json out = base::Json::object();
  out["sessions"] = std::move(list);
  return Reply::JSON(std::move(out));
}

HttpResult<TurnSpec> prepareTurn(const SessionRoutesDeps& d, const std::string& id,
                                 const std::function<base::Result<base::Json>()>& readBody,
                                 ModelFallback fallback, std::string source) {
  auto spec = sessionTurnSpec(d.sessions, d.registry.get(), d.settings.allowedDirs(), id);
  if (!spec) return std::unexpected(spec.error());
  auto body = readBody();
  // Only the prompt makes a send's body large: a body past the reader's cap holds a prompt
  // past the limit too.
  if (!body && body.error().Is(base::ErrorKind::kTooLarge)) {
    return HttpFail(413, promptTooLongMessage());
  }
  std::string prompt, model, effort;
  if (!body ||
      !Fields(*body)
           .Object()
           .Texts({{"prompt", &prompt}, {"model", &model}, {"reasoningEffort", &effort}})
           .ok() ||
      base::TrimSpace(prompt).empty()) {
    return HttpFail(400, "prompt is required");
  }
  spec->prompt = std::string(base::TrimSpace(prompt));
  if (spec->prompt.size() > kMaxPromptBytes) return HttpFail(413, promptTooLongMessage());
  spec->model = std::string(base::TrimSpace(model));
  spec->reasoningEffort = std::string(base::TrimSpace(effort));
  // A resumed agent session keeps its own model unless told otherwise; the console always
  // falls back to the session's.
  const bool fillModel =
      fallback == ModelFallback::kAlways || spec->detail.RemoteSessionID.empty();
  if (spec->model.empty() && fillModel) spec->model = spec->detail.Model;
  spec->source = std::move(source);
  return spec;
}

HandlerResult createSessionReply(const SessionRoutesDeps& d, const std::string& providerId,
                                 const std::string& title, const std::string& workdir,
                                 const std::string& model) {
  const std::string_view trimmedTitle = base::TrimSpace(title);
  if (base::RuneCount(trimmedTitle) > kMaxSessionTitle) {
    return HttpFail(400,
                    fmt::format("title is too long (at most {} characters)", kMaxSessionTitle));
  }
  if (!d.registry || !d.registry->Get(providerId)) return HttpFail(400, "unknown providerId");
  auto valid = security::ValidateWorkdir(workdir, d.settings.allowedDirs());
  if (!valid) return HttpFail(403, valid.error());
  auto created = d.store->CreateSession(providerId, std::string(trimmedTitle), *valid,
                                        std::string(base::TrimSpace(model)));
  if (!created) return HttpFail(500, "could not save the session: " + created.error().Message());
  store::Session s = std::move(*created);
  d.sessions.invalidateSessionsCache();
  HubEvent ev;
  ev.Type = "session_created";
  ev.SubjectID = s.ID;
  ev.Title = s.Title;
  d.bus.publish(std::move(ev));
  base::Json out = base::Json::object();
  out["session"] = s.ToJson();
  return Reply::JSON(std::move(out), 201);
}

std::shared_ptr<DetachedRun> activeRunOf(const SessionRoutesDeps& d, const std::string& id) {
  auto detail = d.sessions.loadAnySession(id);
  return d.runs.getRun(id, detail ? detail->RemoteSessionID : "");
}

HandlerResult cancelReply(const SessionRoutesDeps& d, const std::string& id) {
  auto run = activeRunOf(d, id);
  if (run) run->cancel();
  base::Json out = base::Json::object();
  out["cancelled"] = run != nullptr;
  return Reply::JSON(std::move(out));
}

HandlerResult deleteQueueReply(const SessionRoutesDeps& d, const std::string& id,
                               const std::string& qid) {
  base::Json out = base::Json::object();
  out["queue"] = queueToJson(d.runs.removeQueuedTurn(id, qid));
  return Reply::JSON(std::move(out));
}

HandlerResult flushQueueReply(const SessionRoutesDeps& d, const std::string& id) {
  d.turns.scheduleQueueAdvance(id);
  base::Json out = base::Json::object();
  out["ok"] = true;
  return Reply::JSON(std::move(out));
}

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
