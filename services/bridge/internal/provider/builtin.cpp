#include "provider/builtin.h"

#include "provider/agents/acp_agents.h"
#include "provider/agents/claude.h"
#include "provider/codex/codex.h"
#include "provider/agents/workbuddy.h"

namespace quorvane::provider {

std::vector<std::shared_ptr<AgentProvider>> BuiltinProviders() {
  return {
      std::make_shared<AntigravityProvider>(),
      std::make_shared<CodexProvider>(),
      std::make_shared<DshProvider>(),
      std::make_shared<WorkBuddyProvider>(),
      std::make_shared<ClaudeProvider>(),
      std::make_shared<OpenCodeProvider>(),
  };
}

}  // namespace quorvane::provider
