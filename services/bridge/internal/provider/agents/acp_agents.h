#pragma once
// The agents driven through the Agent Client Protocol client: Antigravity, OpenCode, DeepSeek
// Harness and the custom agents of acp-agents.json.

#include <memory>
#include <string>

#include "base/error.h"
#include "provider/acp/acp_client.h"
#include "provider/agents/custom_agents.h"
#include "provider/host/host.h"
#include "provider/core/types.h"

namespace quorvane::provider {

// The clients' records. Program paths come from detection; nothing of a device reaches them.
ACPClientSpec agyClientSpec(const std::string& program, std::string_view dataDir, bool readonly);
ACPClientSpec openCodeClientSpec(const std::string& program);
ACPClientSpec dshClientSpec(const std::string& program);

class AntigravityProvider : public AgentProvider, public HostedProvider {
 public:
  explicit AntigravityProvider(std::shared_ptr<ProviderHost> host = nullptr)
      : HostedProvider(std::move(host)) {}
  std::string ID() const override { return "antigravity"; }
  ProviderInfo Info() const override;
  // Read-only turns run on the client whose agent asks before it acts; a named session the
  // normal data directory does not know is tried once more in "antigravity-cli".
  TurnOutcome RunTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                      const EventCallback& emit) override;
  // The normal client for the start button and warm-ups; an error when agy is not found.
  base::Result<std::shared_ptr<ACPClient>> daemonClient() const;
};

class OpenCodeProvider : public ACPManagedProvider, public HostedProvider {
 public:
  explicit OpenCodeProvider(std::shared_ptr<ProviderHost> host = nullptr)
      : HostedProvider(std::move(host)) {}
  std::string ID() const override { return "opencode"; }
  ProviderInfo Info() const override;
  TurnOutcome RunTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                      const EventCallback& emit) override;
  base::Result<std::shared_ptr<ACPClient>> SharedClient() const override;
};

class DshProvider : public AgentProvider, public HostedProvider {
 public:
  explicit DshProvider(std::shared_ptr<ProviderHost> host = nullptr)
      : HostedProvider(std::move(host)) {}
  std::string ID() const override { return "dsh"; }
  ProviderInfo Info() const override;
  TurnOutcome RunTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                      const EventCallback& emit) override;
  // The client for the start button and warm-ups; an error when dsh is not found.
  base::Result<std::shared_ptr<ACPClient>> daemonClient() const;
};

class CustomACPProvider : public ACPManagedProvider, public HostedProvider {
 public:
  // A validated record, taken as it is.
  explicit CustomACPProvider(CustomACPAgentConfig config,
                             std::shared_ptr<ProviderHost> host = nullptr)
      : HostedProvider(std::move(host)), config_(std::move(config)) {}
  std::string ID() const override { return config_.id; }
  CustomACPAgentConfig Config() const { return config_; }
  ProviderInfo Info() const override;
  TurnOutcome RunTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                      const EventCallback& emit) override;
  base::Result<std::shared_ptr<ACPClient>> SharedClient() const override;

 private:
  const CustomACPAgentConfig config_;
};

std::shared_ptr<CustomACPProvider> NewCustomACPProvider(CustomACPAgentConfig config);

}  // namespace quorvane::provider
