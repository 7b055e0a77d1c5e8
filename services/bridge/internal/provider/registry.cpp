#include "provider/registry.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/core.h>

#include "base/strings.h"
#include "base/timing.h"
#include "procutil/process.h"
#include "provider/agents/acp_agents.h"
#include "provider/acp/acp_client.h"
#include "provider/agents/dsh_account.h"
#include "provider/install/catalog.h"
#include "provider/codex/codex_app_server.h"
#include "provider/detect/detect.h"
#include "provider/core/semver.h"
#include "provider/core/supervisor.h"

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

// The long-lived client of an agent that has one (Antigravity's normal client, DeepSeek
// Harness's, or an ACPManagedProvider's); an error when its program is not found.
base::Result<std::shared_ptr<ACPClient>> daemonClientOf(std::string_view id,
                                                           const AgentProvider& provider) {
  if (id == "antigravity") {
    if (auto* agy = dynamic_cast<const AntigravityProvider*>(&provider)) return agy->daemonClient();
  } else if (id == "dsh") {
    if (auto* dsh = dynamic_cast<const DshProvider*>(&provider)) return dsh->daemonClient();
  }
  if (auto* managed = dynamic_cast<const ACPManagedProvider*>(&provider)) {
    return managed->SharedClient();
  }
  return base::Failf("provider {} runs on demand per turn and has no daemon", id);
}

// Starts and pins the long-lived process of an agent that has one.
base::Status startDaemon(const base::ContextPtr& ctx, std::string_view id,
                         AgentProvider& provider, ProviderHost& host,
                         const std::string& binaryPath) {
  Supervisor& supervisor = host.supervisor();
  if (id == "codex") return getCodexAppServerClient(host, binaryPath)->ensureStarted(ctx);
  if (id == "dsh" && syncDshHostAccount()) {
    // The new account profile is read only by a new process.
    supervisor.stopACPClientByProvider("dsh");
  }
  auto client = daemonClientOf(id, provider);
  if (!client) return base::Fail(client.error());
  if (auto started = (*client)->ensureStarted(ctx); !started) {
    return base::Fail(id == "dsh" ? formatDshError(started.error()) : started.error());
  }
  (*client)->setPinned(true);
  return base::Ok();
}

}  // namespace

Registry::Registry(const std::vector<std::shared_ptr<AgentProvider>>& providers,
                   base::ClockPtr clock, ProgramLookup lookPath)
    : host_(std::make_shared<ProviderHost>(std::move(clock), std::move(lookPath))) {
  // Detection then sees agents installed since the search path was last built.
  procutil::RefreshProcessPath();
  for (const auto& p : providers) Register(p);
}

Registry::~Registry() { Shutdown(); }

std::shared_ptr<Registry> NewRegistry(const std::vector<std::shared_ptr<AgentProvider>>& providers,
                                      base::ClockPtr clock, ProgramLookup lookPath) {
  return std::make_shared<Registry>(providers, std::move(clock), std::move(lookPath));
}

void Registry::Register(std::shared_ptr<AgentProvider> provider) {
  if (!provider) return;
  std::string id = provider->ID();
  if (id.empty()) return;
  if (auto* hosted = dynamic_cast<HostedProvider*>(provider.get())) hosted->attachHost(host_);
  std::shared_ptr<AgentProvider> replaced;  // released after the lock
  base::WriterLock lock(mu_);
  replaced = std::exchange(providers_[std::move(id)], std::move(provider));
}

void Registry::Unregister(std::string_view id) {
  // The agent's processes end first, outside the lock, so a slow kill never blocks lookups.
  host_->supervisor().stopACPClientByProvider(std::string(id));
  std::shared_ptr<AgentProvider> removed;  // released after the lock
  base::WriterLock lock(mu_);
  if (auto it = providers_.find(id); it != providers_.end()) {
    removed = std::move(it->second);
    providers_.erase(it);
  }
}

std::shared_ptr<AgentProvider> Registry::Get(std::string_view id) const {
  base::ReaderLock lock(mu_);
  auto it = providers_.find(id);
  return it == providers_.end() ? nullptr : it->second;
}

std::vector<ProviderInfo> Registry::ListInfo() const {
  std::vector<std::shared_ptr<AgentProvider>> snapshot;
  {
    base::ReaderLock lock(mu_);
    snapshot.reserve(providers_.size());
    for (const auto& [id, p] : providers_) snapshot.push_back(p);
  }

  std::vector<ProviderInfo> out;
  out.reserve(snapshot.size());
  for (const auto& p : snapshot) {
    ProviderInfo info = p->Info();
    if (info.protocol.empty()) info.protocol = defaultProtocol(info.id);
    // Running state comes from the agents' long-lived processes, whatever Info said.
    if (info.id == "codex") {
      std::tie(info.running, info.pid) = codexRuntimeStatus(*host_);
    } else {
      std::tie(info.running, info.pid) = host_->supervisor().acpRuntimeStatus(info.id);
    }
    info.cleanVersion = NormalizeSemver(info.version);
    const ProviderForms forms =
        detectProviderForms(host_->detection(), info.id, info.binaryPath, info.available);
    info.hasCli = forms.hasCli;
    info.hasDesktop = forms.hasDesktop;
    const InstallSpec* spec = LookupInstallSpec(info.id);
    // The command-line form is offered as a terminal, which opens only for a catalog agent: a
    // custom agent's command is its protocol server, not something to type into.
    if (spec == nullptr) info.hasCli = false;
    if (spec != nullptr) {
      info.installMethod = spec->installMethod;
      info.packageName = spec->packageName;
      info.homepage = spec->homepage;
      info.installHint = spec->installHint;
      info.loginHint = spec->loginHint;
      info.desktopInstallable = !spec->desktopWingetId.empty() || !spec->desktopFeedUrl.empty();
    }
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
  if (auto started = startDaemon(ctx, id, *provider, *host_, info.binaryPath); !started) {
    return {info, started.error()};
  }
  for (auto& row : ListInfo()) {
    if (row.id == id) return {std::move(row), std::nullopt};
  }
  return {info, std::nullopt};
}

bool Registry::StopProvider(std::string_view id) {
  if (id == "codex") {
    const bool running = codexRuntimeStatus(*host_).first;
    shutdownCodexAppServer(*host_);
    return running;
  }
  return host_->supervisor().stopACPClientByProvider(std::string(id));
}

void Registry::WarmSession(std::string_view providerId, std::string_view agentSessionId,
                           std::string_view workdir) {
  const std::string sessionId(base::TrimSpace(agentSessionId));
  if (sessionId.empty() || providerId == "codex" || providerId == "claude") return;
  std::shared_ptr<AgentProvider> provider = Get(providerId);
  if (!provider) return;
  const ProviderInfo info = provider->Info();
  if (!info.available || info.binaryPath.empty()) return;
  auto client = daemonClientOf(providerId, *provider);
  if (!client) return;
  auto [ctx, cancel] = base::Context::WithTimeout(
      host_->tasks().Ctx(),
      std::chrono::duration_cast<base::Duration>(base::Timing().warmSessionTimeout));
  (*client)->warmSession(ctx, sessionId, workdir);
  cancel();
}

void Registry::ShutdownAll() { host_->supervisor().shutdownAll(); }

void Registry::StartDaemons() { host_->supervisor().start(); }

void Registry::ClearBinaryCache() { host_->detection().clear(); }

std::function<void()> Registry::RuntimeDirChangedHook() const {
  return [weak = std::weak_ptr<ProviderHost>(host_)] {
    if (auto host = weak.lock()) host->detection().clear();
  };
}

void Registry::Shutdown() { host_->shutdown(); }

}  // namespace quorvane::provider
