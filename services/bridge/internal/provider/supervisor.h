#pragma once
// The agents' long-lived processes as a whole: the process-wide registry of shared Agent Client
// Protocol clients, the operations the provider registry runs over it (running state, stopping
// every process of an agent), and the idle supervisor that every minute stops Agent Client
// Protocol processes idle for 15 minutes and lets Codex go of threads idle for 5 minutes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"

namespace quorvane::provider {

class Registry;

// One shared client of a long-lived agent process, as the supervisor and the registry see it.
// The Agent Client Protocol client implements it. A client outlives its process: the process
// comes back at the client's next use.
class SupervisedClient {
 public:
  virtual ~SupervisedClient() = default;
  // The agent id the client serves; several clients may serve one agent.
  virtual std::string providerID() const = 0;
  // Whether the client has a process with an open standard input, and that process's id.
  // Called with the client registry's lock held: it may take only the client's own locks.
  virtual std::pair<bool, int64_t> runningProcess() const = 0;
  // Unpins the client and ends its process tree; the client stays usable.
  virtual void shutdown() = 0;
  // Stops the process when no turn or warm-up listens, the client is not pinned, it has a
  // process and it has been idle at least `idle`.
  virtual void reapIfIdle(base::Duration idle) = 0;
};

// The client kept under `key`, made by `make` when there is none yet (`make` runs under the
// client registry's lock: it only builds the record, it starts nothing). A client, once made,
// stays until the bridge exits.
std::shared_ptr<SupervisedClient> getOrAddACPClient(
    const std::string& key, const std::function<std::shared_ptr<SupervisedClient>()>& make);

// (running, pid) of the first running client of the agent; (false, 0) when none runs.
std::pair<bool, int64_t> acpRuntimeStatus(const std::string& providerId);
// Shuts down every client of the agent; true when any of them had a running process.
bool stopACPClientByProvider(const std::string& providerId);
// Lets every client stop its process when idle at least `idle`.
void reapIdleACPClients(base::Duration idle);

// Installed by the Codex app-server client: lets its threads idle longer than the given time
// go. Empty until then.
void setCodexThreadReaper(std::function<void(base::Duration idle)> reaper);

// Starts the supervisor task unless it runs (the registry is not used). Every tick of the
// timing table's supervisorTick it reaps clients idle for acpIdleReap and Codex threads idle
// for codexThreadIdle.
void StartDaemons(const std::shared_ptr<Registry>& registry);
// Stops the supervisor task; a later StartDaemons starts a new one.
void stopDaemonSupervisors();

}  // namespace quorvane::provider
