#pragma once
// The run registry: at most one active run per session, found by the session's id or its
// agent-side id; the prompts queued behind it; and the running marks that the session list
// shows. Announces session_started (when told: see announceRunStarted), session_finished and
// queue_changed on the hub after its lock is released.
//
// Once told where (keepQueuesIn), the queues outlive the process: every change is written to
// the queue file before it is announced, and a start takes back what the file holds. Prompts
// taken back wait, as after a failed turn, for the session's next successful turn or a flush.
// A queued prompt starts only once the file no longer holds it, so that no restart runs it
// again. Queue changes are announced in the order they were made.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "server/events/hub_events.h"
#include "server/runs/queue_file.h"
#include "server/runs/run.h"

namespace quorvane::server {

class RunRegistry {
 public:
  struct Deps {
    EventBus& bus;
  };
  explicit RunRegistry(Deps deps) : deps_(deps) {}

  // Keeps the queues in the queue file of `dataDir` from now on, starting with what an earlier
  // process left there. A file that cannot be read is logged and set aside; the start goes on.
  // Called once, before any request is served; a blank folder keeps the queues in memory only.
  // Restored prompts obey the bounds of a send: at most `maxPromptBytes` each.
  void keepQueuesIn(const std::string& dataDir, size_t maxPromptBytes);

  using MakeRunFn = std::function<std::shared_ptr<DetachedRun>(const QueuedTurn&)>;
  struct PoppedRun {
    std::shared_ptr<DetachedRun> run;
    QueuedTurn turn;
    bool popped = false;
  };

  // The active run under either id; null when none.
  std::shared_ptr<DetachedRun> getRun(const std::string& sessionId,
                                      const std::string& remoteId) const;
  // Registers the run unless its session is busy; then queues `turn` (when given) instead,
  // unless the session's queue already holds kMaxQueuedTurns. Gives (registered, the session's
  // queue after queuing); the queue is empty when nothing was queued.
  std::pair<bool, std::vector<QueuedTurn>> tryRegisterRunOrEnqueue(
      const std::shared_ptr<DetachedRun>& run, const QueuedTurn* turn);
  // When the session is idle and has a queue: pops its first turn and registers the run that
  // `makeRun` makes for it. `makeRun` runs under the registry's lock: it must take no lock of
  // the server's and publish nothing. When the queue file cannot record the pop, the turn stays
  // queued, nothing starts and the log says why.
  PoppedRun tryPopQueueAndRegisterRun(const std::string& sessionId, const std::string& remoteId,
                                      const MakeRunFn& makeRun);
  // Files the run under an agent-side id that became known while it runs (a new session's id),
  // unless another run holds that id. Removed with the run.
  void addRunKey(const std::shared_ptr<DetachedRun>& run, const std::string& remoteId);
  // Removes this very run (an entry that meanwhile belongs to another run stays).
  void unregisterRun(const std::shared_ptr<DetachedRun>& run);
  std::vector<QueuedTurn> listQueue(const std::string& sessionId) const;
  // Removes one queued turn, or the whole queue when `queuedId` is empty or the last one goes.
  std::vector<QueuedTurn> removeQueuedTurn(const std::string& sessionId,
                                           const std::string& queuedId);
  // Drops the queue of a session that is gone, without an announcement.
  void forgetQueue(const std::string& sessionId);

  // Running marks: counted per session id and agent-side id while a turn runs.
  void markRunStart(const std::string& sessionId, const std::string& remoteId);
  // Publishes session_started. A registered run is announced only once its session is marked
  // running and the session list forgot its old rows: a list that the event makes a client
  // reload shows the session running.
  void announceRunStarted(const std::string& sessionId);
  void markRunEnd(const std::string& sessionId, const std::string& remoteId);
  // True while a turn runs under the id or the agent-side id (when not empty).
  bool isRunning(const std::string& sessionId, const std::string& remoteId) const;

  struct Counts {
    int activeRuns = 0;   // a run under both its ids counts once
    int queuedTurns = 0;  // over every session
  };
  Counts counts() const;

 private:
  bool busyLocked(const std::string& id, const std::string& remoteId) const REQUIRES_SHARED(mu_);
  // Records one change in the queue file, or rewrites it whole when that is due. Called with
  // the change made (or, for a pop, about to be made) and mu_ released.
  base::Status saveChange(const QueueChange& change) REQUIRES(fileMu_) EXCLUDES(mu_);
  // Writes the queues as they stand now, after `pending` when it is a pop not yet made.
  base::Status rewriteQueues(const QueueChange* pending = nullptr) REQUIRES(fileMu_)
      EXCLUDES(mu_);

  Deps deps_;
  // Held across every change of the queues and the registration of runs, from the change in
  // memory through its write to its announcement: changes reach the file and the hub in the
  // order they were made. mu_ is taken under it.
  base::Mutex fileMu_ ACQUIRED_BEFORE(mu_);
  // None: the queues live in memory only.
  std::optional<QueueFileWriter> queueFile_ GUARDED_BY(fileMu_);
  mutable base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<DetachedRun>, std::less<>> runs_ GUARDED_BY(mu_);
  SessionQueues queues_ GUARDED_BY(mu_);  // no empty queues
  std::map<std::string, int, std::less<>> marks_ GUARDED_BY(mu_);
  int64_t queuedSeq_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorvane::server
