#include "provider/core/supervisor.h"

#include <vector>

#include "base/timing.h"

namespace quorvane::provider {
namespace {

using base::ms;

}  // namespace

Supervisor::Supervisor(base::ClockPtr clock)
    : clock_(clock ? std::move(clock) : base::RealClock()) {}

Supervisor::~Supervisor() { shutdown(); }

std::shared_ptr<SupervisedClient> Supervisor::getACPClient(
    const std::string& key, const std::function<std::shared_ptr<SupervisedClient>()>& make) {
  base::MutexLock lock(clientsMu_);
  auto it = clients_.find(key);
  if (it != clients_.end()) return it->second;
  std::shared_ptr<SupervisedClient> client = make();
  if (client) clients_.emplace(key, client);
  return client;
}

std::pair<bool, int64_t> Supervisor::acpRuntimeStatus(const std::string& providerId) const {
  base::MutexLock lock(clientsMu_);
  for (const auto& [key, client] : clients_) {
    if (client->providerID() != providerId) continue;
    if (auto status = client->runningProcess(); status.first) return status;
  }
  return {false, 0};
}

bool Supervisor::stopACPClientByProvider(const std::string& providerId) {
  std::vector<std::shared_ptr<SupervisedClient>> matching;
  {
    base::MutexLock lock(clientsMu_);
    for (const auto& [key, client] : clients_) {
      if (client->providerID() == providerId) matching.push_back(client);
    }
  }
  bool anyRunning = false;
  for (const auto& client : matching) {
    if (client->runningProcess().first) anyRunning = true;
    client->shutdown();
  }
  return anyRunning;
}

void Supervisor::reapIdleACPClients(base::Duration idle) {
  std::vector<std::shared_ptr<SupervisedClient>> all;
  {
    base::MutexLock lock(clientsMu_);
    for (const auto& [key, client] : clients_) all.push_back(client);
  }
  for (const auto& client : all) client->reapIfIdle(idle);
}

void Supervisor::setCodexThreadReaper(std::function<void(base::Duration)> reaper) {
  std::function<void(base::Duration)> old;
  base::MutexLock lock(reaperMu_);
  old.swap(codexReaper_);
  codexReaper_ = std::move(reaper);
  // The old reaper (and what it holds) is released after the lock.
}

void Supervisor::setCodexShutdown(std::function<void()> stopAppServer) {
  std::function<void()> old;
  base::MutexLock lock(reaperMu_);
  old.swap(codexShutdown_);
  codexShutdown_ = std::move(stopAppServer);
}

void Supervisor::tick() {
  reapIdleACPClients(ms(base::Timing().acpIdleReap));
  std::function<void(base::Duration)> reaper;
  {
    base::MutexLock lock(reaperMu_);
    reaper = codexReaper_;
  }
  if (reaper) reaper(ms(base::Timing().codexThreadIdle));
}

bool Supervisor::start() {
  base::MutexLock lock(taskMu_);
  if (closed_ || tick_) return false;
  auto group = std::make_unique<base::TaskGroup>();
  const bool started = group->Go([this](const base::ContextPtr& ctx) {
    while (clock_->Sleep(ms(base::Timing().supervisorTick), ctx)) tick();
  });
  if (!started) return false;
  tick_ = std::move(group);
  return true;
}

void Supervisor::stop() {
  std::unique_ptr<base::TaskGroup> running;
  {
    base::MutexLock lock(taskMu_);
    running = std::move(tick_);
  }
  // Cancels the task's context and joins it, outside the lock.
  if (running) running->Shutdown();
}

void Supervisor::shutdownAll() {
  stop();
  std::vector<std::shared_ptr<SupervisedClient>> all;
  {
    base::MutexLock lock(clientsMu_);
    for (const auto& [key, client] : clients_) all.push_back(client);
  }
  for (const auto& client : all) client->shutdown();
  std::function<void()> stopAppServer;
  {
    base::MutexLock lock(reaperMu_);
    stopAppServer = codexShutdown_;
  }
  if (stopAppServer) stopAppServer();
}

void Supervisor::shutdown() {
  {
    base::MutexLock lock(taskMu_);
    if (closed_) return;
    closed_ = true;
  }
  shutdownAll();
}

}  // namespace quorvane::provider
