#include "server/sessions/console_sessions.h"


#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "provider/registry.h"
#include "security/workdir.h"
#include "server/events/hub_events.h"
#include "server/kit/body.h"
#include "server/runs/run_registry.h"
#include "server/index/sessions_index.h"
#include "server/settings/settings.h"
#include "server/turns/turn_dispatch.h"
#include "server/turns/stored_endings.h"
#include "server/turns/turn_stream.h"
#include "store/session_store.h"

namespace quorvane::server {
namespace {


class ConsoleSessions {
 public:
  explicit ConsoleSessions(const SessionRoutesDeps& d) : d_(d) {}

  HandlerResult list() { return listSessionsReply(d_); }

  HandlerResult create(httpx::Request& r) {
    auto body = readConsoleJSON(r);
    std::string providerId, title, workdir, model;
    if (!body || !Fields(*body)
                      .Object()
                      .Texts({{"providerId", &providerId},
                              {"title", &title},
                              {"workdir", &workdir},
                              {"model", &model}})
                      .ok()) {
      return HttpFail(400, "invalid json");
    }
    // The console trims the agent id and takes the first allowed folder for a blank workspace.
    workdir = std::string(base::TrimSpace(workdir));
    if (workdir.empty()) {
      const std::vector<std::string> allowed = d_.settings.allowedDirs();
      if (!allowed.empty()) workdir = allowed.front();
    }
    return createSessionReply(d_, std::string(base::TrimSpace(providerId)), title, workdir, model);
  }

  HandlerResult get(httpx::Request& r, const std::string& id) {
    // The console pages from the newest end: a limit below the count takes the newest, any
    // other all of them.
    discovery::PageWindow window;
    window.limit = base::ParseInt(base::TrimSpace(r.QueryValue("limit")));
    auto detail = d_.sessions.loadSessionPage(id, window);
    if (!detail) return HttpFail(sessionOpenStatus(detail.error()), detail.error().Message());
    base::Json out = base::Json::object();
    out["session"] = detail->ToJson();
    PutStoredEndings(out["session"]);
    out["hasLiveRun"] = d_.runs.getRun(id, detail->RemoteSessionID) != nullptr;
    out["queue"] = queueToJson(d_.runs.listQueue(id));
    return Reply::JSON(std::move(out));
  }

  HandlerResult send(httpx::ResponseWriter& w, httpx::Request& r, const std::string& id) {
    auto spec = prepareTurn(
        d_, id, [&r] { return readConsoleJSON(r); }, ModelFallback::kAlways, "desktop");
    if (!spec) return std::unexpected(spec.error());
    auto out = d_.turns.dispatchOrEnqueueTurn(std::move(*spec));
    if (out.queueFull) return HttpFail(429, queueFullMessage());
    if (out.queued) {
      base::Json reply = base::Json::object();
      reply["queued"] = true;
      reply["queue"] = queueToJson(out.queue);
      return Reply::JSON(std::move(reply), 202);
    }
    pipeRunToPlainSSE(w, r, out.run, std::move(out.subscription));
    return Reply::Written();
  }

  HandlerResult stream(httpx::ResponseWriter& w, httpx::Request& r, const std::string& id) {
    pipeRunToPlainSSE(w, r, activeRunOf(d_, id));
    return Reply::Written();
  }

  HandlerResult cancel(const std::string& id) { return cancelReply(d_, id); }

  HandlerResult deleteQueue(httpx::Request& r, const std::string& id) {
    return deleteQueueReply(d_, id, std::string(base::TrimSpace(r.QueryValue("qid"))));
  }

  HandlerResult flushQueue(const std::string& id) { return flushQueueReply(d_, id); }

 private:
  const SessionRoutesDeps& d_;
};

}  // namespace

std::vector<Route> localSessionRoutes(const SessionRoutesDeps& deps) {
  auto d = std::make_shared<const SessionRoutesDeps>(deps);
  using Call = HandlerResult (*)(ConsoleSessions&, httpx::ResponseWriter&, httpx::Request&);
  auto row = [d](std::string method, std::string pattern, Access access, Call call) {
    return Route{std::move(method), std::move(pattern), access,
                 [d, call](httpx::ResponseWriter& w, httpx::Request& r) {
                   ConsoleSessions s(*d);
                   return call(s, w, r);
                 }};
  };
  // The list's own path, with or without its slash, names no session for other methods.
  const Call noSession = [](ConsoleSessions&, httpx::ResponseWriter&,
                            httpx::Request&) -> HandlerResult {
    return HttpFail(400, "missing session id");
  };
  // Any other path: the part up to its first "/" names the session.
  const Call other = [](ConsoleSessions&, httpx::ResponseWriter&,
                        httpx::Request& r) -> HandlerResult {
    const std::string rest = r.PathValue("rest");
    if (rest.substr(0, rest.find('/')).empty()) return HttpFail(400, "missing session id");
    return HttpFail(404, "not found");
  };
  constexpr Access kConsole = Access::kConsole;
  std::vector<Route> rows{
      row("GET", "/local/sessions", kConsole,
          [](ConsoleSessions& s, httpx::ResponseWriter&, httpx::Request&) { return s.list(); }),
      row("GET", "/local/sessions/", kConsole,
          [](ConsoleSessions& s, httpx::ResponseWriter&, httpx::Request&) { return s.list(); }),
      row("POST", "/local/sessions", kConsole,
          [](ConsoleSessions& s, httpx::ResponseWriter&, httpx::Request& r) {
            return s.create(r);
          }),
      row("POST", "/local/sessions/", kConsole,
          [](ConsoleSessions& s, httpx::ResponseWriter&, httpx::Request& r) {
            return s.create(r);
          }),
      row("*", "/local/sessions", kConsole, noSession),
      row("*", "/local/sessions/", kConsole, noSession),
  };
  struct One {
    const char* method;
    const char* tail;  // after the session's id
    Access access;
    Call call;
  };
  const One perSession[] = {
      {"GET", "", kConsole,
       [](ConsoleSessions& s, httpx::ResponseWriter&, httpx::Request& r) {
         return s.get(r, r.PathValue("id"));
       }},
      {"POST", "/messages", kConsole,
       [](ConsoleSessions& s, httpx::ResponseWriter& w, httpx::Request& r) {
         return s.send(w, r, r.PathValue("id"));
       }},
      {"GET", "/stream", Access::kConsoleQueryToken,
       [](ConsoleSessions& s, httpx::ResponseWriter& w, httpx::Request& r) {
         return s.stream(w, r, r.PathValue("id"));
       }},
      {"POST", "/cancel", kConsole,
       [](ConsoleSessions& s, httpx::ResponseWriter&, httpx::Request& r) {
         return s.cancel(r.PathValue("id"));
       }},
      {"DELETE", "/queue", kConsole,
       [](ConsoleSessions& s, httpx::ResponseWriter&, httpx::Request& r) {
         return s.deleteQueue(r, r.PathValue("id"));
       }},
      {"POST", "/queue/flush", kConsole,
       [](ConsoleSessions& s, httpx::ResponseWriter&, httpx::Request& r) {
         return s.flushQueue(r.PathValue("id"));
       }},
  };
  // The id follows the list's path after a "/", or straight on ("/local/sessionsX" is session
  // X, as the console has always read it); only the first form's stream takes the query's token.
  for (const bool slash : {true, false}) {
    const std::string base = slash ? "/local/sessions/" : "/local/sessions";
    for (const One& o : perSession) {
      rows.push_back(row(o.method, base + "{id}" + o.tail, slash ? o.access : kConsole, o.call));
    }
    rows.push_back(row("*", base + "{rest...}", kConsole, other));
  }
  // Whatever it names, a stream's path under the list takes its token from the query too.
  rows.push_back(row("GET", "/local/sessions/{rest...}/stream", Access::kConsoleQueryToken, other));
  return rows;
}

}  // namespace quorvane::server
