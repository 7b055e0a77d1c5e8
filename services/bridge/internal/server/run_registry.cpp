// The run registry and the session queues of the server: at most one active run per session,
// found by session id or agent-side id, and the prompts waiting behind it.

#include <fmt/core.h>

#include <atomic>
#include <mutex>

#include "server/server.h"

namespace quorvane::server {
namespace {

std::atomic<int64_t> gQueuedTurnCounter{0};

bool busyLocked(const std::map<std::string, std::shared_ptr<detachedRun>, std::less<>>& runs,
                const std::string& id, const std::string& remoteId) {
  return runs.count(id) != 0 || (!remoteId.empty() && runs.count(remoteId) != 0);
}

HubEvent queueChanged(const std::string& sessionId, size_t count, const std::string& source) {
  HubEvent ev;
  ev.Type = "queue_changed";
  ev.SessionID = sessionId;
  ev.QueueCount = static_cast<int>(count);
  ev.Source = source;
  return ev;
}

HubEvent sessionStarted(const std::string& sessionId) {
  HubEvent ev;
  ev.Type = "session_started";
  ev.SessionID = sessionId;
  ev.Running = true;
  return ev;
}

}  // namespace

std::shared_ptr<detachedRun> Server::getRun(const std::string& sessionId,
                                            const std::string& remoteId) const {
  std::shared_lock lock(mu_);
  if (auto it = runs_.find(sessionId); it != runs_.end()) return it->second;
  if (!remoteId.empty()) {
    if (auto it = runs_.find(remoteId); it != runs_.end()) return it->second;
  }
  return nullptr;
}

std::pair<bool, std::vector<QueuedTurn>> Server::tryRegisterRunOrEnqueue(
    const std::shared_ptr<detachedRun>& run, const QueuedTurn* turn) {
  std::unique_lock lock(mu_);
  if (busyLocked(runs_, run->id, run->remoteID)) {
    if (turn == nullptr) return {false, {}};
    QueuedTurn queued = *turn;
    if (queued.ID.empty()) {
      queued.ID = fmt::format("sq_{}_{}", base::UnixMillis(base::Now()),
                              gQueuedTurnCounter.fetch_add(1) + 1);
    }
    if (queued.CreatedAt == base::TimePoint{}) queued.CreatedAt = base::Now();
    auto& queue = queues_[run->id];
    queue.push_back(std::move(queued));
    std::vector<QueuedTurn> copy = queue;
    lock.unlock();
    emitHubEvent(queueChanged(run->id, copy.size(), turn->Source));
    return {false, std::move(copy)};
  }
  if (!run->id.empty()) runs_[run->id] = run;
  if (!run->remoteID.empty()) runs_[run->remoteID] = run;
  lock.unlock();
  emitHubEvent(sessionStarted(run->id));
  return {true, {}};
}

Server::PoppedRun Server::tryPopQueueAndRegisterRun(const std::string& sessionId,
                                                    const std::string& remoteId,
                                                    const MakeRunFn& makeRun) {
  PoppedRun out;
  std::unique_lock lock(mu_);
  if (busyLocked(runs_, sessionId, remoteId)) return out;
  auto it = queues_.find(sessionId);
  if (it == queues_.end() || it->second.empty()) return out;
  out.turn = std::move(it->second.front());
  it->second.erase(it->second.begin());
  const size_t left = it->second.size();
  if (left == 0) queues_.erase(it);
  out.run = makeRun(out.turn);
  out.popped = true;
  if (!out.run->id.empty()) runs_[out.run->id] = out.run;
  if (!out.run->remoteID.empty()) runs_[out.run->remoteID] = out.run;
  lock.unlock();
  emitHubEvent(queueChanged(sessionId, left, out.turn.Source));
  emitHubEvent(sessionStarted(out.run->id));
  return out;
}

void Server::unregisterRun(const std::shared_ptr<detachedRun>& run) {
  {
    std::unique_lock lock(mu_);
    // Only this very run: an entry that meanwhile belongs to another run stays.
    for (const std::string* key : {&run->id, &run->remoteID}) {
      if (key->empty()) continue;
      if (auto it = runs_.find(*key); it != runs_.end() && it->second == run) runs_.erase(it);
    }
  }
  HubEvent ev;
  ev.Type = "session_finished";
  ev.SessionID = run->id;
  emitHubEvent(std::move(ev));
}

std::vector<QueuedTurn> Server::listQueue(const std::string& sessionId) const {
  std::shared_lock lock(mu_);
  auto it = queues_.find(sessionId);
  return it == queues_.end() ? std::vector<QueuedTurn>{} : it->second;
}

std::vector<QueuedTurn> Server::removeQueuedTurn(const std::string& sessionId,
                                                 const std::string& queuedId) {
  std::unique_lock lock(mu_);
  auto it = queues_.find(sessionId);
  if (!queuedId.empty()) {
    if (it == queues_.end() || it->second.empty()) return {};
    std::vector<QueuedTurn> kept;
    for (auto& t : it->second) {
      if (t.ID != queuedId) kept.push_back(t);
    }
    if (!kept.empty()) {
      it->second = kept;
      lock.unlock();
      emitHubEvent(queueChanged(sessionId, kept.size(), ""));
      return kept;
    }
  }
  if (it != queues_.end()) queues_.erase(it);
  lock.unlock();
  emitHubEvent(queueChanged(sessionId, 0, ""));
  return {};
}

}  // namespace quorvane::server
