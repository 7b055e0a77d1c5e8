#include "server/console_sessions.h"


#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "provider/registry.h"
#include "security/workdir.h"
#include "server/console_gate.h"
#include "server/hub_events.h"
#include "server/kit/body.h"
#include "server/run_registry.h"
#include "server/sessions_index.h"
#include "server/settings.h"
#include "server/turn_dispatch.h"
#include "server/turn_stream.h"
#include "store/session_store.h"

namespace quorvane::server {
namespace {

constexpr std::string_view kPrefix = "/local/sessions";

class consoleSessions {
 public:
  explicit consoleSessions(const SessionRoutesDeps& d) : d_(d) {}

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
    auto detail = d_.sessions.loadAnySession(id);
    if (!detail) return HttpFail(404, "session not found");
    const int64_t total = static_cast<int64_t>(detail->Messages.size());
    int64_t start = 0;
    if (auto n = base::ParseInt(base::TrimSpace(r.QueryValue("limit")));
        n && *n >= 1 && *n < total) {
      start = total - *n;
    }
    detail->Messages.erase(detail->Messages.begin(), detail->Messages.begin() + start);
    detail->TotalMessages = static_cast<int>(total);
    detail->StartIndex = static_cast<int>(start);
    detail->HasMore = start > 0;
    base::Json out = base::Json::object();
    out["session"] = detail->ToJson();
    out["hasLiveRun"] = d_.runs.getRun(id, detail->RemoteSessionID) != nullptr;
    out["queue"] = queueToJson(d_.runs.listQueue(id));
    return Reply::JSON(std::move(out));
  }

  HandlerResult send(httpx::ResponseWriter& w, httpx::Request& r, const std::string& id) {
    auto spec = prepareTurn(
        d_, id, [&r] { return readConsoleJSON(r); }, ModelFallback::kAlways, "desktop");
    if (!spec) return std::unexpected(spec.error());
    auto out = d_.turns.dispatchOrEnqueueTurn(std::move(*spec));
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

HandlerResult handleLocalSessionsRoute(const SessionRoutesDeps& deps, httpx::ResponseWriter& w,
                                       httpx::Request& r) {
  consoleSessions s(deps);
  std::string_view rest = std::string_view(r.path).substr(kPrefix.size());
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) {
    if (r.method == "GET") return s.list();
    if (r.method == "POST") return s.create(r);
  }
  const std::vector<std::string> parts = base::Split(rest, '/');
  const std::string& id = parts.front();
  if (id.empty()) return HttpFail(400, "missing session id");
  const std::string_view m = r.method;
  if (parts.size() == 1 && m == "GET") return s.get(r, id);
  if (parts.size() == 2) {
    const std::string& what = parts[1];
    if (what == "messages" && m == "POST") return s.send(w, r, id);
    if (what == "stream" && m == "GET") return s.stream(w, r, id);
    if (what == "cancel" && m == "POST") return s.cancel(id);
    if (what == "queue" && m == "DELETE") return s.deleteQueue(r, id);
  }
  if (parts.size() == 3 && parts[1] == "queue" && parts[2] == "flush" && m == "POST") {
    return s.flushQueue(id);
  }
  return HttpFail(404, "not found");
}

}  // namespace quorvane::server
