#pragma once
// The risk guard: whether a prompt, a terminal command or an agent's tool call holds a
// destructive command that the user must approve first, and the process-wide slot through which
// agent adapters reach the approval broker without knowing the server.

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::provider {

// The guard's verdict: the first rule that matched, or matched == false with empty texts.
struct RiskVerdict {
  bool matched = false;
  std::string level;   // "critical" or "high"
  std::string reason;  // shown to the user

  bool operator==(const RiskVerdict&) const = default;
};

// Checks the text, trimmed, against the fixed rule table in order. Never fails; safe from any
// number of threads.
RiskVerdict EvaluateHighRisk(std::string_view text);

// A request for the user's decision. No JSON form.
struct ApprovalPrompt {
  std::string SessionID;   // the session; for an agent's tool call, the agent's session id
  std::string ProviderID;  // the agent id ("terminal" for terminal commands)
  std::string Title;       // a short heading
  std::string Reason;      // the matched rule's reason
  std::string Command;     // the text the guard examined
  std::string RiskLevel;   // the matched rule's level
};

// Blocks until the user decides, the context ends or the broker fails. Only a value of true
// allows; false or an error denies.
using ApprovalHandler =
    std::function<base::Result<bool>(const base::ContextPtr& ctx, const ApprovalPrompt& prompt)>;

// Stores the handler (an empty one clears the slot), replacing any earlier one.
void SetACPApprovalHandler(ApprovalHandler handler);
// The stored handler; empty when none was set. Call it outside any lock of yours.
ApprovalHandler getACPApprovalHandler();

}  // namespace quorvane::provider
