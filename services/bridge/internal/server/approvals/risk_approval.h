#pragma once
// The one way a prompt or a command that the risk guard flags waits for the user: it goes ahead
// only once a device or the console approves it, through the approval handler it is given.

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "provider/core/types.h"

namespace quorvane::server {

// What the user reads about a flagged action, as the caller words it for its kind of action.
struct RiskApprovalTexts {
  base::TextDef waiting;      // with the matched rule's {reason}
  std::string_view approved;  // the action goes ahead
  std::string_view denied;    // the user said no
  base::TextDef failed;       // with the {cause}: why no decision could be had
};

// How the check ended for an action that may go ahead.
enum class RiskCheck {
  kClear,     // the guard flagged nothing
  kApproved,  // flagged, and the user approved it after a wait
};

// Runs `ask.command` past the risk guard. A flagged one is put to the user through `approve`,
// with the matched rule's reason and level filled into `ask`; `status` hears the waiting text
// before and the approved text after the wait. Blocks while the user decides. An error carries
// the refusal to show: the denied text, or the failed text with the cause.
base::Result<RiskCheck> awaitRiskApproval(const base::ContextPtr& ctx,
                                          const provider::ApprovalHandler& approve,
                                          provider::ApprovalPrompt ask,
                                          const RiskApprovalTexts& texts,
                                          const std::function<void(base::Text)>& status);

// The approver a turn hands its agent for the tool calls it asks about: each question waits
// through `approve` as it is, while `status` hears the waiting text with the question's reason
// before the wait, and after it the approved text, the denied text, or the failed text with why
// no decision came (the waiting and failed texts coded). `status` must not block.
provider::ApprovalHandler announcingApprover(provider::ApprovalHandler approve,
                                             const RiskApprovalTexts& texts,
                                             std::function<void(base::Text)> status);

}  // namespace quorvane::server
