#include "provider/builtin.h"

#include <fmt/core.h>

#include "provider/claude.h"
#include "provider/workbuddy.h"

namespace quorvane::provider {
namespace {

// A built-in agent whose program is not found: it describes itself and refuses turns.
template <class Base>
class UninstalledProvider : public Base {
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

ProviderInfo describe(std::string id, std::string name, std::string protocol,
                      std::string description, std::vector<ModelOption> models) {
  ProviderInfo info;
  info.id = std::move(id);
  info.name = std::move(name);
  info.protocol = std::move(protocol);
  info.description = std::move(description);
  info.models = std::move(models);
  return info;
}

std::vector<ModelOption> dshModels() {
  const std::vector<std::string> levels = {"off", "low", "high", "max"};
  return {{"deepseek-flash", "DeepSeek-V4.1-Flash", levels, "high"},
          {"deepseek-v4-pro", "DeepSeek-V4-Pro", levels, "high"},
          {"deepseek-v4-flash", "deepseek-v4-flash", levels, "high"}};
}

}  // namespace

std::vector<std::shared_ptr<AgentProvider>> BuiltinProviders() {
  using Plain = UninstalledProvider<AgentProvider>;
  using Managed = UninstalledProvider<ACPManagedProvider>;
  // Codex's and Antigravity's model lists are read from the installed programs, so an agent
  // that is not installed offers none.
  return {
      std::make_shared<Plain>(describe(
          "antigravity", "Antigravity", "",
          "桌面历史会话已支持同步；安装 agy CLI 可启用远程派活与续聊", {})),
      std::make_shared<Plain>(describe("codex", "ChatGPT / Codex", "",
                                       "OpenAI Codex CLI（流式 JSONL + 原生多轮续聊）", {})),
      std::make_shared<Plain>(describe(
          "dsh", "DeepSeek Harness (dsh)", "",
          "DeepSeek Harness 原生常驻 ACP 协议（dsh --profile acp，无缝续聊桌面会话）",
          dshModels())),
      std::make_shared<WorkBuddyProvider>(),
      std::make_shared<ClaudeProvider>(),
      std::make_shared<Managed>(describe("opencode", "OpenCode (ACP)", "acp",
                                         "OpenCode 原生常驻 ACP 协议（opencode acp）",
                                         {{"default", "OpenCode Default", {}, ""}})),
  };
}

}  // namespace quorvane::provider
