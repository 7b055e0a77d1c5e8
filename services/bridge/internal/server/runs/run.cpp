#include "server/runs/run.h"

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

namespace {

size_t sizeOf(const StreamEvent& event) { return event.text.size() + event.toolName.size(); }

}  // namespace

DetachedRun::DetachedRun(std::string id_, std::string remoteId_, std::string prompt_,
                         base::CancelFunc cancel, size_t backlogBytes)
    : id(std::move(id_)),
      remoteId(std::move(remoteId_)),
      prompt(std::move(prompt_)),
      cancel_(std::move(cancel)),
      backlogBytes_(backlogBytes) {
  if (!prompt.empty()) {
    events_.push_back(StreamEvent{std::string(provider::kEventUserPrompt), prompt, "", ""});
    bytes_ = prompt.size();
  }
}

void DetachedRun::cancel() const {
  if (cancel_) cancel_();
}

void DetachedRun::keepLocked(const StreamEvent& event) {
  if (full_) return;
  if (bytes_ + sizeOf(event) > backlogBytes_) {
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
    bytes_ += sizeOf(event);
  } else if (event.type == provider::kEventDelta || event.type == provider::kEventTool ||
             event.type == provider::kEventSession) {
    bytes_ -= sizeOf(events_.front());
    events_.pop_front();
    events_.push_back(event);
    bytes_ += sizeOf(event);
  }
}

void DetachedRun::publish(const StreamEvent& event) {
  base::MutexLock lock(mu_);
  if (finished_) return;
  keepLocked(event);
  // Readers get the event as it came, not the merged entry; a full reader misses it.
  for (const Reader& ch : subs_) (void)ch->TryOffer(event);
}

void DetachedRun::finish(const StreamEvent& event) {
  base::MutexLock lock(mu_);
  if (finished_) return;
  events_.push_back(event);
  finished_ = true;
  for (const Reader& ch : subs_) {
    (void)ch->TryOffer(event);
    ch->Close();
  }
  subs_.clear();
}

DetachedRun::Subscription DetachedRun::subscribe() {
  Subscription out;
  base::MutexLock lock(mu_);
  out.backlog.assign(events_.begin(), events_.end());
  out.finished = finished_;
  if (!finished_) {
    out.reader = std::make_shared<base::Channel<StreamEvent>>(
        kRunReaderBuffer, 0, base::Gathering{.window = kRunReaderGathering});
    subs_.insert(out.reader);
  }
  return out;
}

void DetachedRun::unsubscribe(const Reader& reader) {
  if (!reader) return;
  base::MutexLock lock(mu_);
  subs_.erase(reader);
}

bool DetachedRun::finished() const {
  base::MutexLock lock(mu_);
  return finished_;
}

std::vector<StreamEvent> DetachedRun::backlog() const {
  base::MutexLock lock(mu_);
  return {events_.begin(), events_.end()};
}

}  // namespace quorvane::server
