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

void RunRegistry::keepQueuesIn(const std::string& dataDir, size_t maxPromptBytes) {
  if (dataDir.empty()) return;
  const std::string path = base::JoinPath(dataDir, kQueueFileName);
  LoadedQueues loaded = loadQueueFile(path, maxPromptBytes);
  size_t count = 0;
  for (const auto& [id, queue] : loaded.queues) count += queue.size();
  base::MutexLock file(fileMu_);
  {
    base::WriterLock lock(mu_);
    queues_ = std::move(loaded.queues);
  }
  queueFile_.emplace(path);
  if (count > 0) {
    base::Logf("[queue] {} queued prompt(s) restored; they wait for their session's next turn",
               count);
  }
  // A restored table is written once, so that the writer knows its records; a journal is
  // folded into it.
  if (loaded.rewrite || count > 0) {
    if (auto st = rewriteQueues(); !st) {
      base::Logf("[queue] the restored queues were not saved again: {}", st.error().Message());
    }
  }
}

base::Status RunRegistry::rewriteQueues(const QueueChange* pending) {
  if (!queueFile_) return base::Ok();
  // A pop is written before it is made: the prompt it takes is left out already.
  const bool popping = pending != nullptr && pending->kind == QueueChange::Kind::kRemove;
  // Only prompts that the file has not had before are copied out.
  std::vector<QueueFileEntry> entries;
  {
    base::ReaderLock lock(mu_);
    for (const auto& [sessionId, queue] : queues_) {
      for (const QueuedTurn& t : queue) {
        if (popping && sessionId == pending->sessionId && t.ID == pending->id) continue;
        QueueFileEntry e{sessionId, t.ID, std::nullopt};
        if (!queueFile_->knows(sessionId, t.ID)) e.turn = t;
        entries.push_back(std::move(e));
      }
    }
  }
  return queueFile_->write(entries);
}

base::Status RunRegistry::saveChange(const QueueChange& change) {
  if (!queueFile_) return base::Ok();
  // After a failed write the journal is not trusted: the next change writes everything.
  if (queueFile_->wantsRewrite()) return rewriteQueues(&change);
  if (auto st = queueFile_->append(change); !st) return st;
  if (queueFile_->wantsRewrite()) {
    // The change is in the journal already; a rewrite that fails is tried again later.
    if (auto st = rewriteQueues(&change); !st) {
      base::Logf("[queue] the queue file was not rewritten: {}", st.error().Message());
    }
  }
  return base::Ok();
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
  base::MutexLock file(fileMu_);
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
  if (auto st = saveChange({QueueChange::Kind::kAdd, run->id, &copy.back(), ""}); !st) {
    // The prompt waits in memory all the same; only a restart would lose it.
    base::Logf("[queue] queued prompt {} was not saved: {}", copy.back().ID,
               st.error().Message());
  }
  deps_.bus.publish(queueChanged(run->id, copy.size(), turn->Source));
  return {false, std::move(copy)};
}

RunRegistry::PoppedRun RunRegistry::tryPopQueueAndRegisterRun(const std::string& sessionId,
                                                    const std::string& remoteId,
                                                    const MakeRunFn& makeRun) {
  PoppedRun out;
  base::MutexLock file(fileMu_);
  std::string headId;
  {
    base::ReaderLock lock(mu_);
    if (busyLocked(sessionId, remoteId)) return out;
    auto it = queues_.find(sessionId);
    if (it == queues_.end() || it->second.empty()) return out;
    headId = it->second.front().ID;
  }
  // The file lets go of the prompt before it runs: a restart never runs it a second time.
  if (auto st = saveChange({QueueChange::Kind::kRemove, sessionId, nullptr, headId}); !st) {
    base::Logf("[queue] queued prompt {} of session {} was not started: the queue file could not "
               "record it ({}); it stays queued",
               headId, sessionId, st.error().Message());
    return out;
  }
  size_t left = 0;
  {
    base::WriterLock lock(mu_);
    auto it = queues_.find(sessionId);
    // Every queue change and registration waits for fileMu_; only a run filed under an
    // agent-side id meanwhile (addRunKey) makes the session busy again.
    if (busyLocked(sessionId, remoteId) || it == queues_.end() || it->second.empty() ||
        it->second.front().ID != headId) {
      out = {};
    } else {
      out.turn = std::move(it->second.front());
      it->second.erase(it->second.begin());
      left = it->second.size();
      if (left == 0) queues_.erase(it);
      out.run = makeRun(out.turn);
      out.popped = true;
      if (!out.run->id.empty()) runs_[out.run->id] = out.run;
      if (!out.run->remoteId.empty()) runs_[out.run->remoteId] = out.run;
    }
  }
  if (!out.popped) {
    // The file let go of a prompt that stays queued: it gets it back.
    if (auto st = rewriteQueues(); !st) {
      base::Logf("[queue] the queued prompts were not saved: {}", st.error().Message());
    }
    return out;
  }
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
  base::MutexLock file(fileMu_);
  // What is left of the queue (nothing once it goes), and how the file must follow.
  std::vector<QueuedTurn> kept;
  std::optional<QueueChange> change;
  {
    base::WriterLock lock(mu_);
    auto it = queues_.find(sessionId);
    if (!queuedId.empty()) {
      if (it == queues_.end() || it->second.empty()) return {};
      for (auto& t : it->second) {
        if (t.ID != queuedId) kept.push_back(t);
      }
      if (!kept.empty()) {
        if (kept.size() != it->second.size()) {
          change = QueueChange{QueueChange::Kind::kRemove, sessionId, nullptr, queuedId};
        }
        it->second = kept;
      }
    }
    if (kept.empty() && it != queues_.end()) {
      change = QueueChange{QueueChange::Kind::kClear, sessionId, nullptr, ""};
      queues_.erase(it);
    }
  }
  if (change) {
    if (auto st = saveChange(*change); !st) {
      base::Logf("[queue] the removal from session {}'s queue was not saved: {}", sessionId,
                 st.error().Message());
    }
  }
  deps_.bus.publish(queueChanged(sessionId, kept.size(), ""));
  return kept;
}

void RunRegistry::forgetQueue(const std::string& sessionId) {
  base::MutexLock file(fileMu_);
  {
    base::WriterLock lock(mu_);
    if (queues_.erase(sessionId) == 0) return;
  }
  if (auto st = saveChange({QueueChange::Kind::kClear, sessionId, nullptr, ""}); !st) {
    base::Logf("[queue] the removal of session {}'s queue was not saved: {}", sessionId,
               st.error().Message());
  }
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
