#pragma once
// The provider registry: the agents the bridge can drive, keyed by agent id.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/types.h"

namespace quorvane::provider {

// The outcome of StartProvider: the best description at hand, also when the start failed.
struct StartOutcome {
  ProviderInfo info;
  std::optional<base::Error> error;

  bool ok() const { return !error.has_value(); }
};

// Owns the map from agent id to provider, not the agents' processes. Thread-safe: lookups,
// registration and listing may run from any task at once.
class Registry {
 public:
  explicit Registry(const std::vector<std::shared_ptr<AgentProvider>>& providers);

  // Adds the provider under its ID() or replaces the one of that id. A null provider or an
  // empty id is ignored.
  void Register(std::shared_ptr<AgentProvider> provider);
  // Stops the agent's processes and removes the id; an unknown id changes nothing.
  void Unregister(std::string_view id);
  // The provider registered under exactly this id (case-sensitive, untrimmed); null when none.
  std::shared_ptr<AgentProvider> Get(std::string_view id) const;

  // A fresh description of every registered agent: available ones first, then by id.
  std::vector<ProviderInfo> ListInfo() const;

  // Starts the agent's long-lived process; `ctx` bounds the start. Fails with
  // "unknown provider: <id>" (and an empty description), "provider <id> is not installed on
  // this computer", "provider <id> runs on demand per turn and has no daemon", or the start
  // error.
  StartOutcome StartProvider(const base::ContextPtr& ctx, std::string_view id);
  // Stops the agent's long-lived process; true when one was running.
  bool StopProvider(std::string_view id);
  // Loads an agent session into the agent's long-lived process ahead of the next turn. Blocks
  // for up to 20 seconds; run it on a task of its own. Its outcome is not reported.
  void WarmSession(std::string_view providerId, std::string_view agentSessionId,
                   std::string_view workdir);

 private:
  mutable std::shared_mutex mu_;  // guards providers_ only; no call into a provider holds it
  std::map<std::string, std::shared_ptr<AgentProvider>, std::less<>> providers_;
};

// A registry of the given providers; a later provider with the same id replaces an earlier one.
std::shared_ptr<Registry> NewRegistry(const std::vector<std::shared_ptr<AgentProvider>>& providers);

}  // namespace quorvane::provider
