#pragma once
// A run: one agent turn in progress for one session, detached from any request. It keeps a
// bounded backlog of the turn's events so that readers can join at any moment, replay what
// happened so far and then follow live.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "provider/types.h"

namespace quorvane::server {

// Backlog bounds: entries (the final event may make one more), and the size up to which
// consecutive thought pieces are merged.
inline constexpr size_t kRunBacklog = 256;
inline constexpr size_t kRunThoughtCap = 16384;
// Bytes of event text the backlog keeps: the longest prompt (kMaxPromptBytes) and as much as a
// whole turn may take from its agent (kTurnTextBytes, both in turn_dispatch.h). Once it holds
// that much it keeps nothing more but the final event, so that a reader that joins late gets the
// turn's start and its end, never an answer with a gap. Live readers still get every event.
inline constexpr size_t kRunBacklogBytes = (16 << 20) + (1 << 20);
inline constexpr size_t kRunReaderBuffer = 64;
// How long at most a reader that has just taken events lets the next ones gather before it is
// woken again (sooner for a fast run, and before its buffer could fill): a run publishing fast
// to many readers would otherwise wake every one of them for each piece.
inline constexpr base::Duration kRunReaderGathering = std::chrono::milliseconds(1);

// The most prompts that wait behind one session's running turn: past any backlog a user builds
// up by hand; one more is refused (429).
inline constexpr size_t kMaxQueuedTurns = 100;
// That refusal's text.
std::string queueFullMessage();

// One prompt waiting for its session.
struct QueuedTurn {
  std::string ID;  // "sq_<unix ms>_<count>"
  std::string Prompt;
  std::string Model;            // omitted when empty
  std::string ReasoningEffort;  // omitted when empty
  std::string Source;           // "mobile" or "desktop"; omitted when empty
  base::TimePoint CreatedAt{};

  base::Json ToJson() const;
  // The record as ToJson writes it; an id, a prompt and a time are required.
  static base::Result<QueuedTurn> FromJson(const base::Json& value);
};
// The JSON of a queue: an array, or null for none.
base::Json queueToJson(const std::vector<QueuedTurn>& queue);

class DetachedRun {
 public:
  using Reader = std::shared_ptr<base::Channel<provider::StreamEvent>>;

  // A run whose backlog starts with a "user_prompt" event when the prompt is not empty, and
  // keeps at most `backlogBytes` of event text.
  DetachedRun(std::string id, std::string remoteId, std::string prompt, base::CancelFunc cancel,
              size_t backlogBytes = kRunBacklogBytes);
  DetachedRun(const DetachedRun&) = delete;
  DetachedRun& operator=(const DetachedRun&) = delete;

  const std::string id;        // the session id the turn was dispatched under
  const std::string remoteId;  // the session's agent-side id when the run was made
  const std::string prompt;

  // Ends the run's context.
  void cancel() const;

  // Adds an event (merging and bounding the backlog) and offers it to every reader. Ignored
  // once the run finished.
  void publish(const provider::StreamEvent& event);
  // Adds the final event to the backlog, marks the run finished, offers the event to every
  // reader and closes their channels. Only the first call counts. A reader whose channel was
  // full misses the offer like any other; it finds the final event in the backlog.
  void finish(const provider::StreamEvent& event);

  struct Subscription {
    std::vector<provider::StreamEvent> backlog;
    Reader reader;  // null when the run had finished
    bool finished = false;
  };
  // The backlog and, unless finished, a live reader that misses nothing after the backlog.
  Subscription subscribe();
  void unsubscribe(const Reader& reader);

  bool finished() const;
  std::vector<provider::StreamEvent> backlog() const;

 private:
  // Adds the event to the backlog as far as its bounds allow.
  void keepLocked(const provider::StreamEvent& event) REQUIRES(mu_);

  const base::CancelFunc cancel_;
  const size_t backlogBytes_;
  // Nothing blocks while it is held. publish and finish offer to the readers under it, so that
  // every reader gets the events in the backlog's order and one that subscribes misses nothing
  // after its backlog; each reader's channel has its own lock (its queue), taken inside this one
  // only for an offer that never waits.
  mutable base::Mutex mu_;
  std::deque<provider::StreamEvent> events_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;   // the text and tool names in events_
  bool full_ GUARDED_BY(mu_) = false;  // the backlog reached backlogBytes_ and takes nothing more
  std::unordered_set<Reader> subs_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
};

}  // namespace quorvane::server
