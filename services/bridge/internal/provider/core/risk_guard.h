#pragma once
// The risk guard: whether a prompt, a terminal command or an agent's tool call holds a
// destructive command that the user must approve first.

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "provider/core/types.h"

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

// Compiles the rule table now rather than on the first check (which otherwise does it, and any
// check made meanwhile waits for it). Start-up calls it beside the listener, off the path to the
// first answer.
void PrepareRiskGuard();


}  // namespace quorvane::provider
