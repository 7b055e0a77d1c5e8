#pragma once
// The provider registry: the agents the bridge can drive, keyed by agent id, and the provider
// host they share (clock, tasks, detection cache, model lists, supervised agent processes).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "provider/host/host.h"
#include "provider/core/types.h"

namespace quorvane::provider {

// The outcome of StartProvider: the best description at hand, also when the start failed.
struct StartOutcome {
  ProviderInfo info;
  std::optional<base::Error> error;

  bool ok() const { return !error.has_value(); }
};

// Owns the map from agent id to provider and the providers' host, which owns the agents'
// long-lived processes and every provider task. Thread-safe: lookups, registration and listing
// may run from any task at once.
//
// Locks: mu_ is a leaf: no provider and nothing of the host is called while it is held. The
// host's own locks are described in host.h.
class Registry {
 public:
  // The host's clock is `clock` (the machine's when null); its program detection finds
  // programs with `lookPath` (procutil::LookPath when empty).
  explicit Registry(const std::vector<std::shared_ptr<AgentProvider>>& providers,
                    base::ClockPtr clock = base::RealClock(), ProgramLookup lookPath = {});
  // Shuts down (see Shutdown).
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds the provider under its ID() or replaces the one of that id; a provider that uses a
  // host (HostedProvider) is handed this registry's. A null provider or an empty id is ignored.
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

  // Starts the idle supervisor of the agents' long-lived processes (see Supervisor::start)
  // unless it runs. Does nothing after Shutdown.
  void StartDaemons();
  // Rebuilds the children's search path and empties the program-detection cache, so that the
  // next detection sees programs installed or removed since.
  void ClearBinaryCache();
  // For procutil::SetRuntimeDirChangedHook: does what ClearBinaryCache does for as long as the
  // registry's host lives, and nothing afterwards; it keeps neither alive.
  std::function<void()> RuntimeDirChangedHook() const;
  // Stops the supervisor and ends every agent process (Agent Client Protocol agents, then the
  // Codex app-server) without waiting for their readers; StartDaemons may start it again.
  void ShutdownAll();
  // Stops the supervisor, shuts down the agents' long-lived processes and joins every provider
  // task; afterwards no provider task starts. Safe to call more than once; the destructor
  // calls it.
  void Shutdown();

  // The host this registry's providers share.
  const std::shared_ptr<ProviderHost>& host() const { return host_; }

 private:
  const std::shared_ptr<ProviderHost> host_;  // never null; set at construction
  mutable base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<AgentProvider>, std::less<>> providers_ GUARDED_BY(mu_);
};

// A registry of the given providers; a later provider with the same id replaces an earlier one.
std::shared_ptr<Registry> NewRegistry(const std::vector<std::shared_ptr<AgentProvider>>& providers,
                                      base::ClockPtr clock = base::RealClock(),
                                      ProgramLookup lookPath = {});

}  // namespace quorvane::provider
