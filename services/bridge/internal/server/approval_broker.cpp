// The approval broker: risky prompts, terminal commands and agents' tool requests wait here for
// a device or the console to decide, at most the approval time limit.

#include "server/approval_broker.h"

#include <fmt/core.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/timing.h"
#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "server/server.h"

namespace quorvane::server {
namespace {

// Console bodies are capped by the console gate; the decision body is tiny.
constexpr size_t kDecisionBodyLimit = 1 << 20;

std::string shortenCommand(std::string_view command) {
  const std::string_view trimmed = base::TrimSpace(command);
  if (base::RuneCount(trimmed) <= kApprovalCommandLimit) return std::string(trimmed);
  return base::TruncateRunes(trimmed, kApprovalCommandLimit) + "...";
}

bool approves(std::string_view decision) {
  return base::EqualFoldASCII(base::TrimSpace(decision), "approve");
}

HubEvent resolvedEvent(const PendingApproval& item, bool decided) {
  HubEvent ev;
  ev.Type = "approval_resolved";
  ev.SessionID = item.SessionID;
  if (decided) ev.Title = item.ID;
  return ev;
}

base::Json itemsJson(const std::vector<PendingApproval>& items) {
  base::Json list = base::Json::array();
  for (const auto& a : items) list.push_back(a.ToJson());
  base::Json out = base::Json::object();
  out["items"] = std::move(list);
  return out;
}

base::Json decidedJson(bool approved, const PendingApproval& item) {
  base::Json out = base::Json::object();
  out["approved"] = approved;
  out["item"] = item.ToJson();
  out["ok"] = true;
  return out;
}

base::Json errorJson(const std::string& message) {
  base::Json out = base::Json::object();
  out["error"] = message;
  return out;
}

constexpr const char* kNotFound = "approval not found or already resolved";

}  // namespace

base::Json PendingApproval::ToJson() const {
  base::Json out = base::Json::object();
  out["id"] = ID;
  out["sessionId"] = SessionID;
  if (!ProviderID.empty()) out["providerId"] = ProviderID;
  out["title"] = Title;
  out["reason"] = Reason;
  if (!Command.empty()) out["command"] = Command;
  out["riskLevel"] = RiskLevel;
  out["createdAt"] = base::FormatRFC3339(CreatedAt);
  out["expiresAt"] = base::FormatRFC3339(ExpiresAt);
  return out;
}

std::shared_ptr<approvalBroker> Server::approvals() {
  std::unique_lock lock(mu_);
  if (!approvalHub_) approvalHub_ = std::make_shared<approvalBroker>();
  return approvalHub_;
}

base::Result<bool> Server::requestApproval(const base::ContextPtr& ctx,
                                           const provider::ApprovalPrompt& prompt) {
  auto broker = approvals();
  const int64_t stamp = base::UnixMillis(base::Now());
  const int64_t seq = broker->seq.fetch_add(1) + 1;
  PendingApproval item;
  item.ID = fmt::format("apr_{}_{}", stamp, seq);
  item.CreatedAt = base::Now();
  const auto limit = base::Timing().approvalTimeout;
  item.ExpiresAt = item.CreatedAt + std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
  item.Command = shortenCommand(prompt.Command);
  item.Title = std::string(base::TrimSpace(prompt.Title));
  if (item.Title.empty()) item.Title = "高风险操作审批";
  item.RiskLevel = prompt.RiskLevel.empty() ? "high" : prompt.RiskLevel;
  item.SessionID = std::string(base::TrimSpace(prompt.SessionID));
  if (!item.SessionID.empty()) {
    // An agent's own session id becomes the id of the session that devices know.
    if (auto run = getRun(item.SessionID, item.SessionID); run && !run->id.empty()) {
      item.SessionID = run->id;
    }
  }
  item.ProviderID = prompt.ProviderID;
  item.Reason = prompt.Reason;

  auto ch = std::make_shared<base::Channel<bool>>(1);
  {
    std::lock_guard lock(broker->mu);
    broker->pending[item.ID] = approvalWaiter{item, ch};
  }
  HubEvent requested;
  requested.Type = "approval_requested";
  requested.SessionID = item.SessionID;
  requested.Title = item.Reason;
  emitHubEvent(std::move(requested));

  bool decision = false;
  const base::RecvStatus st = ch->Receive(decision, limit, ctx);

  bool stillPending;
  {
    std::lock_guard lock(broker->mu);
    stillPending = broker->pending.erase(item.ID) != 0;
  }
  if (stillPending) emitHubEvent(resolvedEvent(item, false));

  switch (st) {
    case base::RecvStatus::kOk:
      return decision;
    case base::RecvStatus::kCanceled:
      return base::Fail(ctx && ctx->Err() ? *ctx->Err() : base::Error::Canceled());
    case base::RecvStatus::kTimeout:
    case base::RecvStatus::kClosed:
      break;
  }
  return base::Fail("审批超时（5分钟未响应）", base::ErrorKind::kTimeout);
}

std::vector<PendingApproval> Server::listPendingApprovals() {
  auto broker = approvals();
  std::vector<PendingApproval> out;
  {
    std::lock_guard lock(broker->mu);
    out.reserve(broker->pending.size());
    for (const auto& [id, w] : broker->pending) out.push_back(w.item);
  }
  std::stable_sort(out.begin(), out.end(), [](const PendingApproval& a, const PendingApproval& b) {
    return a.CreatedAt < b.CreatedAt;
  });
  return out;
}

std::optional<PendingApproval> Server::decideApproval(const std::string& id, bool approve) {
  auto broker = approvals();
  approvalWaiter waiter;
  {
    std::lock_guard lock(broker->mu);
    auto it = broker->pending.find(id);
    if (it == broker->pending.end()) return std::nullopt;
    waiter = std::move(it->second);
    broker->pending.erase(it);
  }
  // Announced before the requester wakes, so that listeners see "approval_resolved" before
  // whatever the requester does next (a turn's "session_finished").
  emitHubEvent(resolvedEvent(waiter.item, true));
  // Whoever removed the entry owns the outcome; the one slot is always free for it.
  (void)waiter.ch->TryOffer(approve);
  return waiter.item;
}

void Server::handleListApprovals(httpx::ResponseWriter& w, httpx::Request& r) {
  writeEncryptedJSON(w, r, 200, itemsJson(listPendingApprovals()));
}

void Server::handleDecideApproval(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id = r.PathValue("id");
  auto body = readEncryptedJSON(r);
  if (!body) {
    writeEncryptedJSON(w, r, 400, errorJson(body.error().Message()));
    return;
  }
  auto decision = base::JsonString(*body, "decision");
  if (!decision) {
    writeEncryptedJSON(w, r, 400, errorJson(decision.error().Message()));
    return;
  }
  const bool approve = approves(*decision);
  auto item = decideApproval(id, approve);
  if (!item) {
    writeEncryptedJSON(w, r, 404, errorJson(kNotFound));
    return;
  }
  writeEncryptedJSON(w, r, 200, decidedJson(approve, *item));
}

void Server::handleLocalListApprovals(httpx::ResponseWriter& w) {
  writePlainJSON(w, 200, itemsJson(listPendingApprovals()));
}

void Server::handleLocalDecideApproval(httpx::ResponseWriter& w, httpx::Request& r,
                                       const std::string& id) {
  auto text = r.ReadBody(kDecisionBodyLimit);
  base::Result<base::Json> body = text ? base::ParseJson(*text) : std::unexpected(text.error());
  std::string decision;
  bool readable = body.has_value() && (body->is_null() || body->is_object());
  if (readable) {
    auto d = base::JsonString(*body, "decision");
    readable = d.has_value();
    if (d) decision = *d;
  }
  if (!readable) {
    writePlainError(w, 400, "invalid json");
    return;
  }
  const bool approve = approves(decision);
  auto item = decideApproval(id, approve);
  if (!item) {
    writePlainError(w, 404, kNotFound);
    return;
  }
  writePlainJSON(w, 200, decidedJson(approve, *item));
}

}  // namespace quorvane::server
