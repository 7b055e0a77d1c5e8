#pragma once
// Claude Code, driven through its command line in stream-json print mode: one process per turn,
// the conversation carried on with "--resume" and the session id the bridge keeps.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "provider/host/host.h"
#include "provider/core/types.h"

namespace quorvane::provider {

class ClaudeProvider : public AgentProvider, public HostedProvider {
 public:
  // Detection goes through the host's cache; a null host is one of the provider's own.
  explicit ClaudeProvider(std::shared_ptr<ProviderHost> host = nullptr)
      : HostedProvider(std::move(host)) {}

  std::string ID() const override { return "claude"; }
  // The program is looked up as "claude", "claude.cmd", "claude.exe" (cached detection).
  ProviderInfo Info() const override;
  // Fails at once, before any event, when Claude Code is not installed or the request's
  // session id or model is not a valid id. The answer and session id gathered are returned
  // with every other failure.
  TurnOutcome RunTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                      const EventCallback& emit) override;
};

// The command line after the program (see streamJsonPrintArgs), with "--model" unless the
// model is empty or an agent default ("MODEL_..."), and "--effort" for a known effort ("xhigh"
// passed as "max"); the prompt comes last, after "--". Fails with the check of a session id or
// model that is not a valid id.
base::Result<std::vector<std::string>> buildClaudeStreamArgs(const TurnRequest& request);

}  // namespace quorvane::provider
