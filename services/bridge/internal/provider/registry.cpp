#include "provider/registry.h"

#include <algorithm>
#include <mutex>

#include <fmt/core.h>

#include "provider/semver.h"

namespace quorvane::provider {
namespace {

// The protocol an agent is listed with when its Info leaves it empty.
std::string defaultProtocol(std::string_view id) {
  if (id == "dsh" || id == "workbuddy" || id == "antigravity") return "acp";
  if (id == "codex") return "app-server";
  return "cli";
}

// Agents with a long-lived process that StartProvider can start.
bool hasDaemon(std::string_view id, const AgentProvider& provider) {
  return id == "codex" || id == "antigravity" || id == "dsh" ||
         dynamic_cast<const ACPManagedProvider*>(&provider) != nullptr;
}

// Starts and pins the long-lived process of an agent that has one. No process client exists
// in this build (the Codex app-server and Agent Client Protocol clients arrive with the agents
// themselves), so the start fails and nothing is pinned.
base::Status startDaemon(const base::ContextPtr& /*ctx*/, std::string_view id,
                         const ProviderInfo& /*info*/, AgentProvider& /*provider*/) {
  return base::Failf("provider {} has no agent process client", id);
}

// Child processes inherit the bridge's own PATH: there are no managed runtime folders to put
// in front of it, so there is nothing to rebuild when the registry is made.
void refreshProcessPath() {}

}  // namespace

Registry::Registry(const std::vector<std::shared_ptr<AgentProvider>>& providers) {
  refreshProcessPath();
  for (const auto& p : providers) Register(p);
}

std::shared_ptr<Registry> NewRegistry(const std::vector<std::shared_ptr<AgentProvider>>& providers) {
  return std::make_shared<Registry>(providers);
}

void Registry::Register(std::shared_ptr<AgentProvider> provider) {
  if (!provider) return;
  std::string id = provider->ID();
  if (id.empty()) return;
  std::unique_lock lock(mu_);
  providers_[std::move(id)] = std::move(provider);
}

void Registry::Unregister(std::string_view id) {
  // The agent's Agent Client Protocol processes are stopped first, outside the lock; no agent
  // processes run yet, so there is nothing to stop.
  std::unique_lock lock(mu_);
  if (auto it = providers_.find(id); it != providers_.end()) providers_.erase(it);
}

std::shared_ptr<AgentProvider> Registry::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = providers_.find(id);
  return it == providers_.end() ? nullptr : it->second;
}

std::vector<ProviderInfo> Registry::ListInfo() const {
  std::vector<std::shared_ptr<AgentProvider>> snapshot;
  {
    std::shared_lock lock(mu_);
    snapshot.reserve(providers_.size());
    for (const auto& [id, p] : providers_) snapshot.push_back(p);
  }

  std::vector<ProviderInfo> out;
  out.reserve(snapshot.size());
  for (const auto& p : snapshot) {
    ProviderInfo info = p->Info();
    if (info.protocol.empty()) info.protocol = defaultProtocol(info.id);
    // Running state comes from the agents' long-lived processes, whatever Info said; none run
    // yet.
    info.running = false;
    info.pid = 0;
    info.cleanVersion = NormalizeSemver(info.version);
    // The install forms (hasCli, hasDesktop) and the install catalog's fields are filled in
    // with agent detection and the installers; until then they stay as Info gave them.
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(), [](const ProviderInfo& a, const ProviderInfo& b) {
    if (a.available != b.available) return a.available;
    return a.id < b.id;
  });
  return out;
}

StartOutcome Registry::StartProvider(const base::ContextPtr& ctx, std::string_view id) {
  std::shared_ptr<AgentProvider> provider = Get(id);
  if (!provider) {
    return {ProviderInfo{}, base::Error(fmt::format("unknown provider: {}", id),
                                        base::ErrorKind::kNotFound)};
  }
  ProviderInfo info = provider->Info();
  if (!info.available || info.binaryPath.empty()) {
    return {info, base::Error(fmt::format("provider {} is not installed on this computer", id))};
  }
  if (!hasDaemon(id, *provider)) {
    return {info,
            base::Error(fmt::format("provider {} runs on demand per turn and has no daemon", id))};
  }
  if (auto started = startDaemon(ctx, id, info, *provider); !started) {
    return {info, started.error()};
  }
  for (auto& row : ListInfo()) {
    if (row.id == id) return {std::move(row), std::nullopt};
  }
  return {info, std::nullopt};
}

bool Registry::StopProvider(std::string_view /*id*/) {
  // No agent runs a long-lived process yet, so there is never one to stop.
  return false;
}

void Registry::WarmSession(std::string_view /*providerId*/, std::string_view /*agentSessionId*/,
                           std::string_view /*workdir*/) {
  // Warming loads a session into an agent's long-lived process; no agent runs one yet, so
  // there is nothing to warm.
}

}  // namespace quorvane::provider
