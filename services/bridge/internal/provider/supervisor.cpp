#include "provider/supervisor.h"

#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/timing.h"

namespace quorvane::provider {
namespace {

base::Duration ms(base::Millis m) { return std::chrono::duration_cast<base::Duration>(m); }

// The client registry lock. Taken before any client's own lock; released before a client is
// shut down or reaped, so a slow process kill never blocks the registry.
std::mutex gClientsMu;                                              // guards gClients
std::map<std::string, std::shared_ptr<SupervisedClient>> gClients;  // client key -> client

std::mutex gCodexReaperMu;  // guards gCodexReaper
std::function<void(base::Duration)> gCodexReaper;

std::mutex gSupervisorMu;  // guards gStarted and gStopSupervisor
bool gStarted = false;
base::CancelFunc gStopSupervisor;

std::vector<std::shared_ptr<SupervisedClient>> clientsOf(const std::string* providerId) {
  std::lock_guard lock(gClientsMu);
  std::vector<std::shared_ptr<SupervisedClient>> out;
  for (const auto& [key, client] : gClients) {
    if (providerId == nullptr || client->providerID() == *providerId) out.push_back(client);
  }
  return out;
}

void tick() {
  reapIdleACPClients(ms(base::Timing().acpIdleReap));
  std::function<void(base::Duration)> reaper;
  {
    std::lock_guard lock(gCodexReaperMu);
    reaper = gCodexReaper;
  }
  if (reaper) reaper(ms(base::Timing().codexThreadIdle));
}

void superviseUntilDone(const base::ContextPtr& ctx) {
  while (!ctx->WaitFor(ms(base::Timing().supervisorTick))) tick();
}

}  // namespace

std::shared_ptr<SupervisedClient> getOrAddACPClient(
    const std::string& key, const std::function<std::shared_ptr<SupervisedClient>()>& make) {
  std::lock_guard lock(gClientsMu);
  auto it = gClients.find(key);
  if (it != gClients.end()) return it->second;
  std::shared_ptr<SupervisedClient> client = make();
  if (client) gClients.emplace(key, client);
  return client;
}

std::pair<bool, int64_t> acpRuntimeStatus(const std::string& providerId) {
  std::lock_guard lock(gClientsMu);
  for (const auto& [key, client] : gClients) {
    if (client->providerID() != providerId) continue;
    if (auto status = client->runningProcess(); status.first) return status;
  }
  return {false, 0};
}

bool stopACPClientByProvider(const std::string& providerId) {
  bool anyRunning = false;
  for (const auto& client : clientsOf(&providerId)) {
    if (client->runningProcess().first) anyRunning = true;
    client->shutdown();
  }
  return anyRunning;
}

void reapIdleACPClients(base::Duration idle) {
  for (const auto& client : clientsOf(nullptr)) client->reapIfIdle(idle);
}

void setCodexThreadReaper(std::function<void(base::Duration)> reaper) {
  std::lock_guard lock(gCodexReaperMu);
  gCodexReaper = std::move(reaper);
}

void StartDaemons(const std::shared_ptr<Registry>& /*registry*/) {
  std::lock_guard lock(gSupervisorMu);
  if (gStarted) return;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  try {
    std::thread([ctx = ctx] { superviseUntilDone(ctx); }).detach();
  } catch (const std::system_error&) {
    return;
  }
  gStarted = true;
  gStopSupervisor = std::move(cancel);
}

void stopDaemonSupervisors() {
  std::lock_guard lock(gSupervisorMu);
  if (gStopSupervisor) {
    gStopSupervisor();
    gStopSupervisor = nullptr;
  }
  gStarted = false;
}

}  // namespace quorvane::provider
