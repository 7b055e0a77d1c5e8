#pragma once
// Claude Code, driven through its command line in stream-json print mode: one process per turn,
// the conversation carried on with "--resume" and the session id the bridge keeps.

#include <string>
#include <vector>

#include "provider/types.h"

namespace quorvane::provider {

class ClaudeProvider : public AgentProvider {
 public:
  std::string ID() const override { return "claude"; }
  // The program is looked up as "claude", "claude.cmd", "claude.exe" (cached detection).
  ProviderInfo Info() const override;
  // Fails at once, before any event, when Claude Code is not installed or the request's
  // session id or model is not a valid id. The answer and session id gathered are returned
  // with every other failure.
  TurnOutcome RunTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                      const EventCallback& emit) override;
};

// The command line after the program; the prompt comes last, after "--", so that it is never
// read as an option. The request's ids must have passed their checks.
std::vector<std::string> buildClaudeStreamArgs(const TurnRequest& request);

}  // namespace quorvane::provider
