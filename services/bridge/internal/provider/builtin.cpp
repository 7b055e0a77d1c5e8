#include "provider/builtin.h"

#include <fmt/core.h>

#include "provider/acp_agents.h"
#include "provider/claude.h"
#include "provider/workbuddy.h"

namespace quorvane::provider {
namespace {

// A built-in agent whose program is not found: it describes itself and refuses turns.
class UninstalledProvider : public AgentProvider {
 public:
  explicit UninstalledProvider(ProviderInfo info) : info_(std::move(info)) {}

  std::string ID() const override { return info_.id; }
  ProviderInfo Info() const override { return info_; }
  TurnOutcome RunTurn(const base::ContextPtr& /*ctx*/, const TurnRequest& /*request*/,
                      const EventCallback& /*emit*/) override {
    return {TurnResult{},
            base::Error(fmt::format("provider {} is not installed on this computer", info_.id))};
  }

 private:
  const ProviderInfo info_;  // fixed at construction
};

}  // namespace

std::vector<std::shared_ptr<AgentProvider>> BuiltinProviders() {
  // Codex arrives with its app-server client; until then it is listed as not installed.
  ProviderInfo codex;
  codex.id = "codex";
  codex.name = "ChatGPT / Codex";
  codex.description = "OpenAI Codex CLI（流式 JSONL + 原生多轮续聊）";
  return {
      std::make_shared<AntigravityProvider>(),
      std::make_shared<UninstalledProvider>(std::move(codex)),
      std::make_shared<DshProvider>(),
      std::make_shared<WorkBuddyProvider>(),
      std::make_shared<ClaudeProvider>(),
      std::make_shared<OpenCodeProvider>(),
  };
}

}  // namespace quorvane::provider
