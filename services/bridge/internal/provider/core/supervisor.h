#pragma once
// The agents' long-lived processes as a whole: the shared clients of one provider host (Agent
// Client Protocol clients, and the Codex app-server client's thread reaper), the operations the
// provider registry runs over them (running state, stopping every process of an agent), and the
// idle supervisor that every minute stops Agent Client Protocol processes idle for 15 minutes
// and lets Codex go of threads idle for 5 minutes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/task_group.h"

namespace quorvane::provider {

// One shared client of a long-lived agent process, as the supervisor and the registry see it.
// The Agent Client Protocol client implements it. A client outlives its process: the process
// comes back at the client's next use.
class SupervisedClient {
 public:
  virtual ~SupervisedClient() = default;
  // The agent id the client serves; several clients may serve one agent.
  virtual std::string providerID() const = 0;
  // Whether the client has a process with an open standard input, and that process's id.
  // Called with the supervisor's client lock held: it may take only the client's own locks.
  virtual std::pair<bool, int64_t> runningProcess() const = 0;
  // Unpins the client and ends its process tree; the client stays usable.
  virtual void shutdown() = 0;
  // Stops the process when no turn or warm-up listens, the client is not pinned, it has a
  // process and it has been idle at least `idle`.
  virtual void reapIfIdle(base::Duration idle) = 0;
};

// The supervised clients of one provider host and the task that reaps the idle ones.
//
// Locks, in the order they may be taken:
//   taskMu_    held while the tick task is started (the task group's own lock is taken under
//              it); never while a client or the reaper is called.
//   clientsMu_ taken before any client's own lock (runningProcess runs under it); released
//              before a client is shut down or reaped, so a slow process kill never blocks the
//              clients' registry.
//   reaperMu_  a leaf, released before a hook runs.
// The tick task takes clientsMu_ and reaperMu_, never taskMu_, so stop() may join it while
// holding nothing.
class Supervisor {
 public:
  explicit Supervisor(base::ClockPtr clock = base::RealClock());
  // Shuts down (see shutdown).
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The client kept under `key`, made by `make` when there is none yet (`make` runs under the
  // client lock: it only builds the record, it starts nothing). A client, once made, stays
  // as long as the supervisor.
  std::shared_ptr<SupervisedClient> getACPClient(
      const std::string& key, const std::function<std::shared_ptr<SupervisedClient>()>& make);

  // (running, pid) of the first running client of the agent; (false, 0) when none runs.
  std::pair<bool, int64_t> acpRuntimeStatus(const std::string& providerId) const;
  // Shuts down every client of the agent; true when any of them had a running process.
  bool stopACPClientByProvider(const std::string& providerId);
  // Lets every client stop its process when idle at least `idle`.
  void reapIdleACPClients(base::Duration idle);

  // Installed by the Codex app-server client: lets its threads idle longer than the given
  // time go. Empty until then.
  void setCodexThreadReaper(std::function<void(base::Duration idle)> reaper);
  // Installed by the Codex app-server client: ends the app-server process. Empty until then.
  void setCodexShutdown(std::function<void()> stopAppServer);

  // Starts the tick task unless it runs; true when this call started it. Every tick of the
  // timing table's supervisorTick, on the supervisor's clock, it reaps clients idle for
  // acpIdleReap and Codex threads idle for codexThreadIdle. False once shut down.
  bool start();
  // Stops the tick task and waits until it has ended; a later start() starts a new one.
  void stop();
  // Every agent process down: stops the tick task, shuts down every client (outside the
  // client lock), then ends the Codex app-server. It does not wait for the readers. A later
  // start() starts the tick task again.
  void shutdownAll();
  // shutdownAll, and no tick task starts any more. Later calls do nothing.
  void shutdown();

 private:
  void tick();

  const base::ClockPtr clock_;

  base::Mutex taskMu_;
  // The running tick task; null when stopped.
  std::unique_ptr<base::TaskGroup> tick_ GUARDED_BY(taskMu_);
  bool closed_ GUARDED_BY(taskMu_) = false;  // shut down: no task starts any more

  mutable base::Mutex clientsMu_;
  // Client key -> client.
  std::map<std::string, std::shared_ptr<SupervisedClient>> clients_ GUARDED_BY(clientsMu_);

  base::Mutex reaperMu_;
  std::function<void(base::Duration)> codexReaper_ GUARDED_BY(reaperMu_);
  std::function<void()> codexShutdown_ GUARDED_BY(reaperMu_);
};

// Stops the supervisor, ends every Agent Client Protocol agent process and then the Codex
// app-server (for quit, restart and the shutdown signals).
inline void ShutdownAll(Supervisor& supervisor) { supervisor.shutdownAll(); }

}  // namespace quorvane::provider
