// The device API's session routes: list, create, open (paged), delete, send and follow a turn,
// re-attach, edit and flush the queue, cancel; also the hub-event stream and the approvals.

#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/strings.h"
#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "provider/registry.h"
#include "security/workdir.h"
#include "server/server.h"
#include "store/session_store.h"

namespace quorvane::server {
namespace {

base::Json errorJson(const std::string& message) {
  base::Json out = base::Json::object();
  out["error"] = message;
  return out;
}

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> parseInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Text keys of a decrypted body; a key of another type fails as the JSON reader does.
base::Status readKeys(const base::Json& body,
                      std::initializer_list<std::pair<const char*, std::string*>> keys) {
  if (!body.is_null() && !body.is_object())
    return base::Fail("json: request body is not an object");
  for (auto [key, into] : keys) {
    auto v = base::JsonString(body, key);
    if (!v) return std::unexpected(v.error());
    *into = std::move(*v);
  }
  return base::Ok();
}

}  // namespace

void Server::routesSessions() {
  auto bind = [this](void (Server::*fn)(httpx::ResponseWriter&, httpx::Request&)) {
    return [this, fn](httpx::ResponseWriter& w, httpx::Request& r) { (this->*fn)(w, r); };
  };
  mux_.Handle("GET /api/v1/events", bind(&Server::handleEventsE2EE));
  mux_.Handle("GET /api/v1/approvals", bind(&Server::handleListApprovals));
  mux_.Handle("POST /api/v1/approvals/{id}/decide", bind(&Server::handleDecideApproval));
  mux_.Handle("GET /api/v1/sessions", bind(&Server::handleListSessions));
  mux_.Handle("POST /api/v1/sessions", bind(&Server::handleCreateSession));
  mux_.Handle("GET /api/v1/sessions/{id}", bind(&Server::handleGetSession));
  mux_.Handle("DELETE /api/v1/sessions/{id}", bind(&Server::handleDeleteSession));
  mux_.Handle("POST /api/v1/sessions/{id}/messages", bind(&Server::handleSendMessage));
  mux_.Handle("GET /api/v1/sessions/{id}/stream", bind(&Server::handleStreamSession));
  mux_.Handle("DELETE /api/v1/sessions/{id}/queue", bind(&Server::handleDeleteQueue));
  mux_.Handle("POST /api/v1/sessions/{id}/queue/flush", bind(&Server::handleFlushQueue));
  mux_.Handle("POST /api/v1/sessions/{id}/cancel", bind(&Server::handleCancelSession));
}

void Server::handleListSessions(httpx::ResponseWriter& w, httpx::Request& r) {
  base::Json list = base::Json::array();
  for (const auto& s : listMergedSessions()) list.push_back(s.ToJson());
  base::Json out = base::Json::object();
  out["sessions"] = std::move(list);
  writeEncryptedJSON(w, r, 200, out);
}

void Server::handleCreateSession(httpx::ResponseWriter& w, httpx::Request& r) {
  auto body = readEncryptedJSON(r);
  std::string providerId, title, workdir, model;
  base::Status keys = body ? readKeys(*body, {{"providerId", &providerId},
                                              {"title", &title},
                                              {"workdir", &workdir},
                                              {"model", &model}})
                           : std::unexpected(body.error());
  if (!keys) {
    writeEncryptedJSON(w, r, 400, errorJson(keys.error().Message()));
    return;
  }
  if (!registry_ || !registry_->Get(providerId)) {
    writeEncryptedJSON(w, r, 400, errorJson("unknown providerId"));
    return;
  }
  auto valid = security::ValidateWorkdir(workdir, getAllowedDirs());
  if (!valid) {
    writeEncryptedJSON(w, r, 403, errorJson(valid.error().Message()));
    return;
  }
  store::Session s = store_->Create(providerId, std::string(base::TrimSpace(title)), *valid,
                                    std::string(base::TrimSpace(model)));
  invalidateSessionsCache();
  HubEvent ev;
  ev.Type = "session_created";
  ev.SessionID = s.ID;
  ev.Title = s.Title;
  emitHubEvent(std::move(ev));
  base::Json out = base::Json::object();
  out["session"] = s.ToJson();
  writeEncryptedJSON(w, r, 201, out);
}

void Server::handleGetSession(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id = r.PathValue("id");
  auto detail = loadAnySession(id);
  if (!detail) {
    writeEncryptedJSON(w, r, 404, errorJson("session not found"));
    return;
  }
  const int64_t n = static_cast<int64_t>(detail->Messages.size());
  int64_t end = n;
  if (auto before = parseInt(base::TrimSpace(r.QueryValue("before")))) {
    if (*before >= 0 && *before < n) end = *before;
  }
  int64_t start = 0;
  if (auto limit = parseInt(base::TrimSpace(r.QueryValue("limit"))); limit && *limit >= 1) {
    start = end - *limit;  // both fit: end <= n, limit >= 1
    if (start < 1) start = 0;
  }
  std::vector<store::Message> page(detail->Messages.begin() + start,
                                   detail->Messages.begin() + end);
  detail->Messages = std::move(page);
  detail->TotalMessages = static_cast<int>(n);
  detail->StartIndex = static_cast<int>(start);
  detail->HasMore = start > 0;

  if (!detail->RemoteSessionID.empty() && registry_) {
    // Loads the agent's session ahead of the next turn; the reply does not wait for it.
    std::thread([registry = registry_, provider = detail->ProviderID,
                 remote = detail->RemoteSessionID, dir = detail->Workdir] {
      registry->WarmSession(provider, remote, dir);
    }).detach();
  }
  base::Json out = base::Json::object();
  out["session"] = detail->ToJson();
  out["queue"] = queueToJson(listQueue(id));
  writeEncryptedJSON(w, r, 200, out);
}

void Server::handleDeleteSession(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id = r.PathValue("id");
  store_->Delete(id);
  invalidateSessionsCache();
  HubEvent ev;
  ev.Type = "session_deleted";
  ev.SessionID = id;
  emitHubEvent(std::move(ev));
  base::Json out = base::Json::object();
  out["deleted"] = true;
  writeEncryptedJSON(w, r, 200, out);
}

void Server::handleSendMessage(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id = r.PathValue("id");
  auto detail = loadAnySession(id);
  if (!detail) {
    writeEncryptedJSON(w, r, 404, errorJson("session not found"));
    return;
  }
  auto provider = registry_ ? registry_->Get(detail->ProviderID) : nullptr;
  if (!provider) {
    writeEncryptedJSON(w, r, 400, errorJson("provider unavailable"));
    return;
  }
  std::string workdir = detail->Workdir;
  if (detail->Source == "bridge") {
    auto valid = security::ValidateWorkdir(detail->Workdir, getAllowedDirs());
    if (!valid) {
      writeEncryptedJSON(w, r, 403, errorJson(valid.error().Message()));
      return;
    }
    workdir = *valid;
  }
  auto body = readEncryptedJSON(r);
  std::string prompt, model, effort;
  if (!body ||
      !readKeys(*body, {{"prompt", &prompt}, {"model", &model}, {"reasoningEffort", &effort}}) ||
      base::TrimSpace(prompt).empty()) {
    writeEncryptedJSON(w, r, 400, errorJson("prompt is required"));
    return;
  }
  prompt = std::string(base::TrimSpace(prompt));
  model = std::string(base::TrimSpace(model));
  effort = std::string(base::TrimSpace(effort));
  // A resumed agent session keeps its own model unless the device names one.
  if (model.empty() && detail->RemoteSessionID.empty()) model = detail->Model;

  auto out = dispatchOrEnqueueTurn(id, *detail, provider, workdir, prompt, model, effort, "mobile");
  if (out.queued) {
    writeSingleEncryptedSSE(w, r, std::string(provider::kEventQueued), "已加入电脑端发送队列", "",
                            "");
    return;
  }
  pipeRunToEncryptedSSE(w, r, out.run);
}

void Server::handleStreamSession(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id = r.PathValue("id");
  auto detail = loadAnySession(id);
  pipeRunToEncryptedSSE(w, r, getRun(id, detail ? detail->RemoteSessionID : ""));
}

void Server::handleDeleteQueue(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id = r.PathValue("id");
  const std::string qid(base::TrimSpace(r.QueryValue("qid")));
  base::Json out = base::Json::object();
  out["queue"] = queueToJson(removeQueuedTurn(id, qid));
  writeEncryptedJSON(w, r, 200, out);
}

void Server::handleFlushQueue(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id = r.PathValue("id");
  startTask([this, id] { tryAdvanceQueue(id); });
  base::Json out = base::Json::object();
  out["ok"] = true;
  writeEncryptedJSON(w, r, 200, out);
}

void Server::handleCancelSession(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id = r.PathValue("id");
  auto detail = loadAnySession(id);
  auto run = getRun(id, detail ? detail->RemoteSessionID : "");
  if (run) run->cancel();
  base::Json out = base::Json::object();
  out["cancelled"] = run != nullptr;
  writeEncryptedJSON(w, r, 200, out);
}

}  // namespace quorvane::server
