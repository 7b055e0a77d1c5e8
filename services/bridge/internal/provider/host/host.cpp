#include "provider/host/host.h"

#include <utility>

namespace quorvane::provider {

ProviderHost::ProviderHost(base::ClockPtr clock, ProgramLookup lookPath)
    : clock_(clock ? std::move(clock) : base::RealClock()),
      detection_(clock_, std::move(lookPath)),
      antigravityModels_(clock_, tasks_),
      supervisor_(clock_) {
  // Version probes that a console state does not wait for run on the host's tasks, which
  // shutdown() joins before the cache goes.
  detection_.probeOn(&tasks_);
}

ProviderHost::~ProviderHost() { shutdown(); }

void ProviderHost::shutdown() {
  // The clients first: a task that reads an agent process ends when the process does.
  supervisor_.shutdown();
  tasks_.Shutdown();
}

HostedProvider::HostedProvider(std::shared_ptr<ProviderHost> host)
    : host_(host ? std::move(host) : std::make_shared<ProviderHost>()) {}

std::shared_ptr<ProviderHost> HostedProvider::host() const {
  base::MutexLock lock(hostMu_);
  return host_;
}

void HostedProvider::attachHost(std::shared_ptr<ProviderHost> host) {
  if (!host) return;
  {
    base::MutexLock lock(hostMu_);
    host_.swap(host);
  }
  // `host` now holds the old one; a private host shuts down here, outside the lock.
}

}  // namespace quorvane::provider
