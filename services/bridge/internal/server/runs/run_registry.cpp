#include "server/runs/run_registry.h"

#include <fmt/core.h>

#include <unordered_set>

#include "base/files.h"
#include "base/log.h"

namespace quorvane::server {
namespace {

HubEvent queueChanged(const std::string& sessionId, size_t count, const std::string& source) {
  HubEvent ev;
  ev.Type = "queue_changed";
  ev.SubjectID = sessionId;
  ev.QueueCount = static_cast<int>(count);
  ev.Source = source;
  return ev;
}

HubEvent sessionStarted(const std::string& sessionId) {
  HubEvent ev;
  ev.Type = "session_started";
  ev.SubjectID = sessionId;
  ev.Running = true;
  return ev;
}

}  // namespace

void RunRegistry::keepQueuesIn(const std::string& dataDir) {
  if (dataDir.empty()) return;
  const std::string path = base::JoinPath(dataDir, kQueueFileName);
  LoadedQueues loaded = loadQueueFile(path);
  size_t count = 0;
  for (const auto& [id, queue] : loaded.queues) count += queue.size();
  {
    base::WriterLock lock(mu_);
    queues_ = std::move(loaded.queues);
  }
  {
    base::MutexLock file(fileMu_);
    queueFile_.emplace(path);
  }
  if (count > 0) {
    base::Logf("[queue] {} queued prompt(s) restored; they wait for their session's next turn",
               count);
  }
  if (loaded.rewrite) persistQueues();
}

void RunRegistry::persistQueues() {
  base::MutexLock file(fileMu_);
  if (!queueFile_) return;
  // Only prompts that the file has not had before are copied out.
  std::vector<QueueFileEntry> entries;
  {
    base::ReaderLock lock(mu_);
    for (const auto& [sessionId, queue] : queues_) {
      for (const QueuedTurn& t : queue) {
        QueueFileEntry e{sessionId, t.ID, std::nullopt};
        if (!queueFile_->knows(sessionId, t.ID)) e.turn = t;
        entries.push_back(std::move(e));
      }
    }
  }
  if (auto st = queueFile_->write(entries); !st) {
    // The queue itself goes on in memory; only a restart would lose it.
    base::Logf("[queue] the queued prompts were not saved: {}", st.error().Message());
  }
}

bool RunRegistry::busyLocked(const std::string& id, const std::string& remoteId) const {
  return runs_.count(id) != 0 || (!remoteId.empty() && runs_.count(remoteId) != 0);
}

std::shared_ptr<DetachedRun> RunRegistry::getRun(const std::string& sessionId,
                                            const std::string& remoteId) const {
  base::ReaderLock lock(mu_);
  if (auto it = runs_.find(sessionId); it != runs_.end()) return it->second;
  if (!remoteId.empty()) {
    if (auto it = runs_.find(remoteId); it != runs_.end()) return it->second;
  }
  return nullptr;
}

std::pair<bool, std::vector<QueuedTurn>> RunRegistry::tryRegisterRunOrEnqueue(
    const std::shared_ptr<DetachedRun>& run, const QueuedTurn* turn) {
  std::vector<QueuedTurn> copy;
  {
    base::WriterLock lock(mu_);
    if (!busyLocked(run->id, run->remoteId)) {
      if (!run->id.empty()) runs_[run->id] = run;
      if (!run->remoteId.empty()) runs_[run->remoteId] = run;
      return {true, {}};
    }
    if (turn == nullptr) return {false, {}};
    QueuedTurn queued = *turn;
    if (queued.ID.empty()) {
      queued.ID = fmt::format("sq_{}_{}", base::UnixMillis(base::Now()), ++queuedSeq_);
    }
    if (queued.CreatedAt == base::TimePoint{}) queued.CreatedAt = base::Now();
    auto& queue = queues_[run->id];
    if (queue.size() >= kMaxQueuedTurns) return {false, {}};
    queue.push_back(std::move(queued));
    copy = queue;
  }
  persistQueues();
  deps_.bus.publish(queueChanged(run->id, copy.size(), turn->Source));
  return {false, std::move(copy)};
}

RunRegistry::PoppedRun RunRegistry::tryPopQueueAndRegisterRun(const std::string& sessionId,
                                                    const std::string& remoteId,
                                                    const MakeRunFn& makeRun) {
  PoppedRun out;
  size_t left = 0;
  {
    base::WriterLock lock(mu_);
    if (busyLocked(sessionId, remoteId)) return out;
    auto it = queues_.find(sessionId);
    if (it == queues_.end() || it->second.empty()) return out;
    out.turn = std::move(it->second.front());
    it->second.erase(it->second.begin());
    left = it->second.size();
    if (left == 0) queues_.erase(it);
    out.run = makeRun(out.turn);
    out.popped = true;
    if (!out.run->id.empty()) runs_[out.run->id] = out.run;
    if (!out.run->remoteId.empty()) runs_[out.run->remoteId] = out.run;
  }
  persistQueues();
  deps_.bus.publish(queueChanged(sessionId, left, out.turn.Source));
  return out;
}

void RunRegistry::addRunKey(const std::shared_ptr<DetachedRun>& run, const std::string& remoteId) {
  if (remoteId.empty()) return;
  base::WriterLock lock(mu_);
  runs_.try_emplace(remoteId, run);
}

void RunRegistry::unregisterRun(const std::shared_ptr<DetachedRun>& run) {
  {
    base::WriterLock lock(mu_);
    // Only this very run, under every id it took: an entry that meanwhile belongs to another
    // run stays.
    std::erase_if(runs_, [&run](const auto& entry) { return entry.second == run; });
  }
  HubEvent ev;
  ev.Type = "session_finished";
  ev.SubjectID = run->id;
  deps_.bus.publish(std::move(ev));
}

std::vector<QueuedTurn> RunRegistry::listQueue(const std::string& sessionId) const {
  base::ReaderLock lock(mu_);
  auto it = queues_.find(sessionId);
  return it == queues_.end() ? std::vector<QueuedTurn>{} : it->second;
}

std::vector<QueuedTurn> RunRegistry::removeQueuedTurn(const std::string& sessionId,
                                                 const std::string& queuedId) {
  // What is left of the queue (nothing once it goes), and whether the file must follow.
  std::vector<QueuedTurn> kept;
  bool changed = false;
  {
    base::WriterLock lock(mu_);
    auto it = queues_.find(sessionId);
    if (!queuedId.empty()) {
      if (it == queues_.end() || it->second.empty()) return {};
      for (auto& t : it->second) {
        if (t.ID != queuedId) kept.push_back(t);
      }
      if (!kept.empty()) {
        changed = kept.size() != it->second.size();
        it->second = kept;
      }
    }
    if (kept.empty()) {
      changed = it != queues_.end();
      if (changed) queues_.erase(it);
    }
  }
  if (changed) persistQueues();
  deps_.bus.publish(queueChanged(sessionId, kept.size(), ""));
  return kept;
}

void RunRegistry::markRunStart(const std::string& sessionId, const std::string& remoteId) {
  base::WriterLock lock(mu_);
  for (const std::string* key : {&sessionId, &remoteId}) {
    if (!key->empty()) ++marks_[*key];
  }
}

void RunRegistry::announceRunStarted(const std::string& sessionId) {
  deps_.bus.publish(sessionStarted(sessionId));
}

void RunRegistry::markRunEnd(const std::string& sessionId, const std::string& remoteId) {
  base::WriterLock lock(mu_);
  for (const std::string* key : {&sessionId, &remoteId}) {
    if (key->empty()) continue;
    auto it = marks_.find(*key);
    if (it == marks_.end()) continue;
    if (it->second > 1) {
      --it->second;
    } else {
      marks_.erase(it);
    }
  }
}

bool RunRegistry::isRunning(const std::string& sessionId, const std::string& remoteId) const {
  base::ReaderLock lock(mu_);
  return marks_.count(sessionId) != 0 || (!remoteId.empty() && marks_.count(remoteId) != 0);
}

RunRegistry::Counts RunRegistry::counts() const {
  base::ReaderLock lock(mu_);
  Counts out;
  std::unordered_set<const DetachedRun*> distinct;
  for (const auto& [key, run] : runs_) distinct.insert(run.get());
  out.activeRuns = static_cast<int>(distinct.size());
  for (const auto& [id, queue] : queues_) out.queuedTurns += static_cast<int>(queue.size());
  return out;
}

}  // namespace quorvane::server
