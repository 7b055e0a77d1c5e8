#include "server/runs/run.h"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace quorvane::server {

using provider::StreamEvent;

base::Json QueuedTurn::ToJson() const {
  base::Json out = base::Json::object();
  out["id"] = ID;
  out["prompt"] = Prompt;
  if (!Model.empty()) out["model"] = Model;
  if (!ReasoningEffort.empty()) out["reasoningEffort"] = ReasoningEffort;
  if (!Source.empty()) out["source"] = Source;
  out["createdAt"] = base::FormatRFC3339(CreatedAt);
  return out;
}

base::Result<QueuedTurn> QueuedTurn::FromJson(const base::Json& value) {
  if (!value.is_object()) return base::Fail("a queued prompt is not an object");
  QueuedTurn t;
  std::string created;
  for (auto [key, into] : {std::pair<std::string_view, std::string*>{"id", &t.ID},
                           {"prompt", &t.Prompt},
                           {"model", &t.Model},
                           {"reasoningEffort", &t.ReasoningEffort},
                           {"source", &t.Source},
                           {"createdAt", &created}}) {
    auto text = base::JsonString(value, key);
    if (!text) return base::Fail(text.error());
    *into = std::move(*text);
  }
  if (t.ID.empty() || t.Prompt.empty()) return base::Fail("a queued prompt lacks its id or text");
  auto at = base::ParseRFC3339(created);
  if (!at) return base::Fail(base::Wrapf(at.error(), "createdAt: {}", at.error().Message()));
  t.CreatedAt = *at;
  return t;
}

std::string queueFullMessage() {
  return fmt::format("queue is full (at most {} prompts wait for one session)", kMaxQueuedTurns);
}

base::Json queueToJson(const std::vector<QueuedTurn>& queue) {
  if (queue.empty()) return nullptr;
  base::Json out = base::Json::array();
  for (const auto& t : queue) out.push_back(t.ToJson());
  return out;
}

size_t eventBytes(const StreamEvent& event) {
  return event.text.size() + event.toolName.size() + event.remoteSessionId.size();
}

std::string runGapMessage(uint64_t missed) {
  return fmt::format(
      "this stream fell behind the turn and missed {} of its events; the answer shown here is "
      "incomplete",
      missed);
}

DetachedRun::DetachedRun(std::string id_, std::string remoteId_, std::string prompt_,
                         base::CancelFunc cancel, size_t backlogBytes, size_t liveBytes)
    : id(std::move(id_)),
      remoteId(std::move(remoteId_)),
      prompt(std::move(prompt_)),
      cancel_(std::move(cancel)),
      backlogBytes_(backlogBytes),
      liveBytesBound_(liveBytes) {
  if (!prompt.empty()) {
    events_.push_back(StreamEvent{std::string(provider::kEventUserPrompt), prompt, "", ""});
    bytes_ = eventBytes(events_.back());
  }
}

void DetachedRun::cancel() const {
  if (cancel_) cancel_();
}

void DetachedRun::keepLocked(const StreamEvent& event) {
  if (full_) return;
  if (bytes_ + eventBytes(event) > backlogBytes_) {
    // A gap would garble the answer a late reader puts together: the backlog ends here.
    full_ = true;
    return;
  }
  StreamEvent* last = events_.empty() ? nullptr : &events_.back();
  if (event.type == provider::kEventDelta && last != nullptr &&
      last->type == provider::kEventDelta) {
    last->text += event.text;
    bytes_ += event.text.size();
  } else if (event.type == provider::kEventThought && last != nullptr &&
             last->type == provider::kEventThought) {
    // Tested before appending: the merged thought may pass the cap by one piece.
    if (last->text.size() < kRunThoughtCap) {
      last->text += event.text;
      bytes_ += event.text.size();
    }
  } else if (events_.size() < kRunBacklog) {
    events_.push_back(event);
    bytes_ += eventBytes(event);
  } else if (event.type == provider::kEventDelta || event.type == provider::kEventTool ||
             event.type == provider::kEventSession) {
    bytes_ -= eventBytes(events_.front());
    events_.pop_front();
    events_.push_back(event);
    bytes_ += eventBytes(event);
  }
}

void DetachedRun::appendLiveLocked(const StreamEvent& event) {
  if (readers_.empty()) {
    // Nobody reads it: the next reader starts after it.
    ++liveFirst_;
    return;
  }
  live_.push_back({std::make_shared<const StreamEvent>(event), liveCounted_});
  liveCounted_ += eventBytes(event) + kRunLiveEntryBytes;
  for (auto& [key, st] : readers_) {
    if (st.sleeping) {
      st.sleeping = false;  // one wake-up is enough: it takes all that came meanwhile
      st.reader->cv_.NotifyOne();
    }
  }
  trimLiveLocked();
}

void DetachedRun::trimLiveLocked() {
  uint64_t slowest = liveEndLocked();
  for (const auto& [key, st] : readers_) slowest = std::min(slowest, st.cursor);
  // Past the bound the newest event still stays: it may be the final one.
  while (!live_.empty() && (liveFirst_ < slowest || (live_.size() > 1 &&
                                                      liveCounted_ - live_.front().offset >
                                                          liveBytesBound_))) {
    live_.pop_front();
    ++liveFirst_;
  }
}

uint64_t DetachedRun::resumeAfterGapLocked() const {
  const uint64_t counted = liveCounted_;
  const size_t half = liveBytesBound_ / 2;
  auto it = std::partition_point(live_.begin(), live_.end(), [counted, half](const LiveEntry& e) {
    return counted - e.offset > half;
  });
  if (it == live_.end()) --it;  // the newest event always
  return liveFirst_ + static_cast<uint64_t>(it - live_.begin());
}

void DetachedRun::publish(const StreamEvent& event) {
  base::MutexLock lock(mu_);
  if (finished_) return;
  keepLocked(event);
  // Readers get the event as it came, not the merged entry.
  appendLiveLocked(event);
}

void DetachedRun::finish(const StreamEvent& event) {
  base::MutexLock lock(mu_);
  if (finished_) return;
  events_.push_back(event);
  finished_ = true;
  appendLiveLocked(event);
  for (auto& [key, st] : readers_) st.reader->cv_.NotifyAll();
}

DetachedRun::Subscription DetachedRun::subscribe() {
  Subscription out;
  base::MutexLock lock(mu_);
  out.backlog.assign(events_.begin(), events_.end());
  out.finished = finished_;
  if (!finished_) {
    out.reader = std::make_shared<LiveReader>(LiveReader::Private{}, weak_from_this());
    readers_.emplace(out.reader.get(), ReaderState{.reader = out.reader, .cursor = liveEndLocked()});
  }
  return out;
}

void DetachedRun::unsubscribe(const Reader& reader) {
  if (!reader) return;
  base::MutexLock lock(mu_);
  if (readers_.erase(reader.get()) == 0) return;
  reader->cv_.NotifyAll();  // a receive in progress ends
  trimLiveLocked();
}

bool DetachedRun::finished() const {
  base::MutexLock lock(mu_);
  return finished_;
}

std::vector<StreamEvent> DetachedRun::backlog() const {
  base::MutexLock lock(mu_);
  return {events_.begin(), events_.end()};
}

base::RecvStatus DetachedRun::LiveReader::receive(std::deque<StreamEvent>& out, size_t most,
                                                  base::SteadyClock::time_point until,
                                                  const base::ContextPtr& ctx) {
  out.clear();
  const std::shared_ptr<DetachedRun> run = run_.lock();
  if (!run) return base::RecvStatus::kClosed;
  uint64_t hook = 0;
  if (ctx) {
    // Registered before the run's lock is taken: it runs at once when ctx has ended already.
    hook = ctx->OnDone([this, r = run.get()] {
      { base::MutexLock lock(r->mu_); }
      cv_.NotifyAll();
    });
  }
  std::vector<Kept> taken;
  std::optional<uint64_t> missed;
  base::RecvStatus status = base::RecvStatus::kOk;
  {
    base::MutexLock lock(run->mu_);
    for (;;) {
      auto it = run->readers_.find(this);
      if (it == run->readers_.end()) {
        status = base::RecvStatus::kClosed;
        break;
      }
      ReaderState& st = it->second;
      const uint64_t end = run->liveEndLocked();
      if (st.cursor < end) {
        if (st.cursor < run->liveFirst_) {
          // Fell behind the list's bound: what it lost is named, and it goes on with room.
          const uint64_t resume = run->resumeAfterGapLocked();
          missed = resume - st.cursor;
          st.cursor = resume;
          --most;
        }
        size_t bytes = 0;
        while (st.cursor < end && taken.size() < most &&
               (taken.empty() || bytes < kRunReaderBatchBytes)) {
          const Kept& ev = run->live_[st.cursor - run->liveFirst_].event;
          bytes += eventBytes(*ev);
          taken.push_back(ev);
          ++st.cursor;
        }
        st.lastTake = base::SteadyClock::now();
        run->trimLiveLocked();
        break;
      }
      if (run->finished_) {
        status = base::RecvStatus::kClosed;
        break;
      }
      if (ctx && ctx->Done()) {
        status = base::RecvStatus::kCanceled;
        break;
      }
      const base::SteadyClock::time_point now = base::SteadyClock::now();
      if (now >= until) {
        status = base::RecvStatus::kTimeout;
        break;
      }
      const base::SteadyClock::time_point gatherUntil = st.lastTake + kRunReaderGathering;
      if (now < gatherUntil) {
        // Just after a take: what is published meanwhile gathers for one wake-up at the end of
        // the window (a finish or the context still wake it at once).
        cv_.WaitUntil(run->mu_, std::min(gatherUntil, until));
      } else {
        st.sleeping = true;
        if (until == base::SteadyClock::time_point::max()) {
          cv_.Wait(run->mu_);
        } else {
          cv_.WaitUntil(run->mu_, until);
        }
        // The state may have gone meanwhile (unsubscribe): found again at the top.
        if (auto again = run->readers_.find(this); again != run->readers_.end()) {
          again->second.sleeping = false;
        }
      }
    }
  }
  if (hook != 0) ctx->RemoveOnDone(hook);
  if (missed) {
    out.push_back(StreamEvent{std::string(provider::kEventStatus), runGapMessage(*missed), "", ""});
  }
  for (const Kept& ev : taken) out.push_back(*ev);
  return status;
}

namespace {

base::SteadyClock::time_point deadlineOf(base::Duration timeout) {
  const base::SteadyClock::time_point now = base::SteadyClock::now();
  return timeout > base::SteadyClock::time_point::max() - now
             ? base::SteadyClock::time_point::max()
             : now + timeout;
}

}  // namespace

base::RecvStatus DetachedRun::LiveReader::Receive(StreamEvent& out, base::Duration timeout,
                                                  const base::ContextPtr& ctx) {
  std::deque<StreamEvent> one;
  const base::RecvStatus status = receive(one, 1, deadlineOf(timeout), ctx);
  if (status == base::RecvStatus::kOk) out = std::move(one.front());
  return status;
}

base::RecvStatus DetachedRun::LiveReader::Receive(StreamEvent& out, const base::ContextPtr& ctx) {
  return Receive(out, base::Duration::max(), ctx);
}

base::RecvStatus DetachedRun::LiveReader::ReceiveAll(std::deque<StreamEvent>& out,
                                                     base::Duration timeout,
                                                     const base::ContextPtr& ctx) {
  return receive(out, kRunReaderBuffer, deadlineOf(timeout), ctx);
}

base::RecvStatus DetachedRun::LiveReader::ReceiveAll(std::deque<StreamEvent>& out,
                                                     const base::ContextPtr& ctx) {
  return receive(out, kRunReaderBuffer, base::SteadyClock::time_point::max(), ctx);
}

std::optional<StreamEvent> DetachedRun::LiveReader::TryReceive() {
  std::deque<StreamEvent> one;
  if (receive(one, 1, base::SteadyClock::now(), nullptr) != base::RecvStatus::kOk) {
    return std::nullopt;
  }
  return std::move(one.front());
}

size_t DetachedRun::LiveReader::Size() const {
  const std::shared_ptr<DetachedRun> run = run_.lock();
  if (!run) return 0;
  base::MutexLock lock(run->mu_);
  auto it = run->readers_.find(this);
  return it == run->readers_.end() ? 0 : run->liveEndLocked() - it->second.cursor;
}

bool DetachedRun::LiveReader::Closed() const {
  const std::shared_ptr<DetachedRun> run = run_.lock();
  if (!run) return true;
  base::MutexLock lock(run->mu_);
  return run->finished_ && run->readers_.contains(this);
}

}  // namespace quorvane::server
