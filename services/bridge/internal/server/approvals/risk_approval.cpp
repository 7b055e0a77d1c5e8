#include "server/approvals/risk_approval.h"

#include "provider/core/risk_guard.h"

namespace quorvane::server {

base::Result<RiskCheck> awaitRiskApproval(const base::ContextPtr& ctx,
                                          const provider::ApprovalHandler& approve,
                                          provider::ApprovalPrompt ask,
                                          const RiskApprovalTexts& texts,
                                          const std::function<void(base::Text)>& status) {
  const provider::RiskVerdict risk = provider::EvaluateHighRisk(ask.command);
  if (!risk.matched) return RiskCheck::kClear;
  status(base::Say(texts.waiting, risk.reason));
  ask.reason = risk.reason;
  ask.riskLevel = risk.level;
  base::Result<bool> decision = approve(ctx, ask);
  if (!decision) return base::Fail(base::Error(base::Say(texts.failed, decision.error())));
  if (!*decision) return base::Fail(std::string(texts.denied));
  status(base::Text(std::string(texts.approved)));
  return RiskCheck::kApproved;
}

provider::ApprovalHandler announcingApprover(provider::ApprovalHandler approve,
                                             const RiskApprovalTexts& texts,
                                             std::function<void(base::Text)> status) {
  if (!approve) return {};
  return [approve = std::move(approve), texts, status = std::move(status)](
             const base::ContextPtr& ctx, const provider::ApprovalPrompt& ask) -> base::Result<bool> {
    status(base::Say(texts.waiting, ask.reason));
    base::Result<bool> decision = approve(ctx, ask);
    if (!decision) {
      status(base::Say(texts.failed, decision.error()));
    } else {
      status(base::Text(std::string(*decision ? texts.approved : texts.denied)));
    }
    return decision;
  };
}

}  // namespace quorvane::server
