#include "server/sessions/session_replies.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "httpx/request.h"
#include "provider/registry.h"
#include "security/workdir.h"
#include "server/events/hub_events.h"
#include "server/kit/body.h"
#include "server/runs/run_registry.h"
#include "server/index/sessions_index.h"
#include "server/sessions/texts.h"
#include "server/settings/settings.h"
#include "server/turns/turn_dispatch.h"
#include "server/turns/turn_stream.h"
#include "store/session_store.h"

namespace quorvane::server {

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
  auto detail = d.sessions.findSession(id);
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

}  // namespace quorvane::server
