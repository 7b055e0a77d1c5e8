#pragma once
// What the providers of one registry share: the clock, the owned tasks, the program-detection
// cache, the model lists read from the agents, and the supervised agent processes. The registry
// owns one host and hands it to every provider it registers; a provider made on its own (as in
// a test) makes a host of its own. Nothing of this is process-wide: two registries share
// nothing.
//
// Locks: the host has none of its own. Each member guards its state with its own locks (see
// detect.h, models.h, supervisor.h and base/task_group.h); no member calls another while
// holding one, so their locks are never nested with each other. HostedProvider::hostMu_ is a
// leaf. The registry's lock (registry.h) is never held while the host is called.

#include <memory>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "provider/detect/detect.h"
#include "provider/core/models.h"
#include "provider/core/supervisor.h"

namespace quorvane::provider {

class CodexAppServerClient;

// The host's current Codex app-server client (codex_app_server.h): one executable at a time.
struct CodexClientSlot {
  base::Mutex mu;  // taken before the client's own locks
  std::shared_ptr<CodexAppServerClient> client GUARDED_BY(mu);
};

class ProviderHost {
 public:
  // A null clock is the machine's; an empty lookup is procutil::LookPath (see DetectionCache).
  explicit ProviderHost(base::ClockPtr clock = base::RealClock(), ProgramLookup lookPath = {});
  // Shuts down (see shutdown).
  ~ProviderHost();
  ProviderHost(const ProviderHost&) = delete;
  ProviderHost& operator=(const ProviderHost&) = delete;

  const base::ClockPtr& clock() const { return clock_; }
  // The providers' background tasks (model refreshes; the agent clients' readers). A task
  // must not hold the host itself: the host's last owner may be the one that joins it.
  base::TaskGroup& tasks() { return tasks_; }
  DetectionCache& detection() { return detection_; }
  AntigravityModels& antigravityModels() { return antigravityModels_; }
  CodexModels& codexModels() { return codexModels_; }
  Supervisor& supervisor() { return supervisor_; }
  CodexClientSlot& codexClient() { return codexClient_; }

  // Stops the supervisor and shuts down every supervised client (their processes end), then
  // ends the tasks' context and joins every task. Afterwards no task starts. Later calls only
  // wait for the tasks.
  void shutdown();

 private:
  const base::ClockPtr clock_;
  base::TaskGroup tasks_;  // before the members that run tasks on it
  DetectionCache detection_;
  AntigravityModels antigravityModels_;  // runs its refreshes on tasks_
  CodexModels codexModels_;
  CodexClientSlot codexClient_;  // before supervisor_, whose Codex hooks read it
  Supervisor supervisor_;
};

// A provider that uses the host of the registry it is registered with. Registry::Register
// hands the registry's host over; until then the provider uses the host it was made with (a
// host of its own when none was given). A provider serves the registry that registered it
// last.
class HostedProvider {
 public:
  virtual ~HostedProvider() = default;

  // The host in use now; never null.
  std::shared_ptr<ProviderHost> host() const;
  // Replaces the host; a null host is ignored. The old host is released outside the lock.
  void attachHost(std::shared_ptr<ProviderHost> host);

 protected:
  explicit HostedProvider(std::shared_ptr<ProviderHost> host);

 private:
  mutable base::Mutex hostMu_;  // a leaf
  std::shared_ptr<ProviderHost> host_ GUARDED_BY(hostMu_);  // never null
};

}  // namespace quorvane::provider
