#include "server/approvals/approval_broker.h"

#include <fmt/core.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/timing.h"
#include "server/approvals/texts.h"
#include "server/runs/run_registry.h"

namespace quorvane::server {
namespace {

std::string shortenCommand(std::string_view command) {
  const std::string_view trimmed = base::TrimSpace(command);
  if (base::RuneCount(trimmed) <= kApprovalCommandLimit) return std::string(trimmed);
  return base::TruncateRunes(trimmed, kApprovalCommandLimit) + "...";
}

HubEvent resolvedEvent(const PendingApproval& item, bool decided) {
  HubEvent ev;
  ev.Type = "approval_resolved";
  ev.SubjectID = item.SessionID;
  if (decided) ev.Title = item.ID;
  return ev;
}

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

base::Result<bool> ApprovalBroker::requestApproval(const base::ContextPtr& ctx,
                                                   const provider::ApprovalPrompt& prompt) {
  const int64_t stamp = base::UnixMillis(base::Now());
  int64_t seq = 0;
  {
    base::MutexLock lock(mu_);
    seq = ++seq_;
  }
  PendingApproval item;
  item.ID = fmt::format("apr_{}_{}", stamp, seq);
  item.CreatedAt = base::Now();
  const auto limit = base::Timing().approvalTimeout;
  item.ExpiresAt = item.CreatedAt + std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
  item.Command = shortenCommand(prompt.command);
  item.Title = std::string(base::TrimSpace(prompt.title));
  if (item.Title.empty()) item.Title = texts::kApprovalTitle;
  item.RiskLevel = prompt.riskLevel.empty() ? "high" : prompt.riskLevel;
  item.SessionID = std::string(base::TrimSpace(prompt.sessionId));
  if (!item.SessionID.empty()) {
    // An agent's own session id becomes the id of the session that devices know.
    if (auto run = deps_.runs.getRun(item.SessionID, item.SessionID); run && !run->id.empty()) {
      item.SessionID = run->id;
    }
  }
  item.ProviderID = prompt.providerId;
  item.Reason = prompt.reason;

  auto ch = std::make_shared<base::Channel<bool>>(1);
  HubEvent requested;
  requested.Type = "approval_requested";
  requested.SubjectID = item.SessionID;
  requested.Title = item.Reason;
  {
    base::MutexLock lock(mu_);
    pending_[item.ID] = Waiter{item, ch};
    // Announced before anyone can decide it, so "approval_requested" always comes before its
    // "approval_resolved". The bus never blocks and takes no other lock.
    deps_.bus.publish(std::move(requested));
  }

  bool decision = false;
  const base::RecvStatus st = ch->Receive(decision, limit, ctx);

  bool stillPending;
  {
    base::MutexLock lock(mu_);
    stillPending = pending_.erase(item.ID) != 0;
  }
  if (stillPending) deps_.bus.publish(resolvedEvent(item, false));

  switch (st) {
    case base::RecvStatus::kOk:
      return decision;
    case base::RecvStatus::kCanceled:
      return base::Fail(ctx && ctx->Err() ? *ctx->Err() : base::Error::Canceled());
    case base::RecvStatus::kTimeout:
    case base::RecvStatus::kClosed:
      break;
  }
  return base::Fail(texts::kApprovalTimedOut, base::ErrorKind::kTimeout);
}

std::vector<PendingApproval> ApprovalBroker::listPending() const {
  std::vector<PendingApproval> out;
  {
    base::MutexLock lock(mu_);
    out.reserve(pending_.size());
    for (const auto& [id, w] : pending_) out.push_back(w.item);
  }
  std::stable_sort(out.begin(), out.end(), [](const PendingApproval& a, const PendingApproval& b) {
    return a.CreatedAt < b.CreatedAt;
  });
  return out;
}

std::optional<PendingApproval> ApprovalBroker::decide(const std::string& id, bool approve) {
  Waiter found;
  {
    base::MutexLock lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    found = std::move(it->second);
    pending_.erase(it);
  }
  // Announced before the requester wakes, so that listeners see "approval_resolved" before
  // whatever the requester does next (a turn's "session_finished").
  deps_.bus.publish(resolvedEvent(found.item, true));
  // Whoever removed the entry owns the outcome; the one slot is always free for it.
  (void)found.ch->TryOffer(approve);
  return found.item;
}

provider::ApprovalHandler ApprovalBroker::handler() {
  return [this](const base::ContextPtr& ctx, const provider::ApprovalPrompt& prompt) {
    return requestApproval(ctx, prompt);
  };
}

}  // namespace quorvane::server
