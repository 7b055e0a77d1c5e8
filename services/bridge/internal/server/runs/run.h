#pragma once
// A run: one agent turn in progress for one session, detached from any request. It keeps a
// bounded backlog of the turn's events so that readers can join at any moment, replay what
// happened so far and then follow live, each at its own pace.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "provider/core/types.h"

namespace quorvane::server {

// Backlog bounds: entries (the final event may make one more), and the size up to which
// consecutive thought pieces are merged.
inline constexpr size_t kRunBacklog = 256;
inline constexpr size_t kRunThoughtCap = 16384;
// Bytes the backlog keeps (eventBytes of its events): the longest prompt
// (kMaxPromptBytes) and as much as a whole turn may take from its agent (kTurnTextBytes, both in
// turn_dispatch.h). Once it holds that much it keeps nothing more but the final event, so that a
// reader that joins late gets the turn's start and its end, never an answer with a gap.
inline constexpr size_t kRunBacklogBytes = (16 << 20) + (1 << 20);
// Live readers read the events as they were published from the run's own list of them, each
// from its own place. The list keeps what the slowest reader has not read yet, up to
// kRunLiveBytes, each event counting eventBytes and kRunLiveEntryBytes for its entry: a reader
// that falls further behind than that is told how many events it missed (runGapMessage) and
// goes on from the newer half of what is kept, so that it has room again and meets one gap,
// not one per read. The bound is the backlog's: a reader at a tenth of the agent's pace still
// gets a whole turn of 1 KiB pieces.
inline constexpr size_t kRunLiveBytes = kRunBacklogBytes;
inline constexpr size_t kRunLiveEntryBytes = 192;
// The most events (and about the most bytes) one receive takes: a reader's batch stays small
// however far behind it is.
inline constexpr size_t kRunReaderBuffer = 64;
inline constexpr size_t kRunReaderBatchBytes = 256 * 1024;
// How long at most a reader that has just taken events lets the next ones gather before it is
// woken again: a run publishing fast to many readers would otherwise wake every one of them for
// each piece. The first event after a pause wakes it at once.
inline constexpr base::Duration kRunReaderGathering = std::chrono::milliseconds(1);

// What one event counts against the byte bounds of a turn and of a run: every field that
// carries what came from the agent (the type is one of the bridge's own names).
size_t eventBytes(const provider::StreamEvent& event);
// The status text that a reader that fell behind the run's list gets in place of the `missed`
// events it lost.
std::string runGapMessage(uint64_t missed);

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

class DetachedRun : public std::enable_shared_from_this<DetachedRun> {
 public:
  // One live reader of a run: it reads the run's events in order from its own place, at its own
  // pace, and ends (kClosed) after the final one. A reader whose run is gone, or that was
  // unsubscribed, ends at once. Only one thread at a time receives from a reader.
  class LiveReader {
   public:
    // Waits up to `timeout` (or without a limit) for the next event; gives up early when `ctx`
    // (may be null) ends.
    base::RecvStatus Receive(provider::StreamEvent& out, base::Duration timeout,
                             const base::ContextPtr& ctx = nullptr);
    base::RecvStatus Receive(provider::StreamEvent& out, const base::ContextPtr& ctx);
    // As Receive, but takes the events that are there at once (kRunReaderBuffer at most) into
    // `out`, which is emptied first.
    base::RecvStatus ReceiveAll(std::deque<provider::StreamEvent>& out, base::Duration timeout,
                                const base::ContextPtr& ctx = nullptr);
    base::RecvStatus ReceiveAll(std::deque<provider::StreamEvent>& out,
                                const base::ContextPtr& ctx);
    std::optional<provider::StreamEvent> TryReceive();
    // The events published that this reader has not taken yet.
    size_t Size() const;
    // The run finished while this reader followed it (what is left can still be taken).
    bool Closed() const;

   private:
    friend class DetachedRun;
    struct Private {};

   public:
    LiveReader(Private, std::weak_ptr<DetachedRun> run) : run_(std::move(run)) {}

   private:
    base::RecvStatus receive(std::deque<provider::StreamEvent>& out, size_t most,
                             base::SteadyClock::time_point until, const base::ContextPtr& ctx);

    const std::weak_ptr<DetachedRun> run_;
    base::CondVar cv_;  // waits on the run's lock: an event came, the run finished, ctx ended
  };
  using Reader = std::shared_ptr<LiveReader>;

  // A run whose backlog starts with a "user_prompt" event when the prompt is not empty, and
  // keeps at most `backlogBytes` of events; its live readers' list keeps at most `liveBytes`.
  DetachedRun(std::string id, std::string remoteId, std::string prompt, base::CancelFunc cancel,
              size_t backlogBytes = kRunBacklogBytes, size_t liveBytes = kRunLiveBytes);
  DetachedRun(const DetachedRun&) = delete;
  DetachedRun& operator=(const DetachedRun&) = delete;

  const std::string id;        // the session id the turn was dispatched under
  const std::string remoteId;  // the session's agent-side id when the run was made
  const std::string prompt;

  // Ends the run's context.
  void cancel() const;

  // Adds an event (merging and bounding the backlog) and hands it to every live reader.
  // Ignored once the run finished. Never waits for a reader.
  void publish(const provider::StreamEvent& event);
  // Adds the final event to the backlog and to what the readers read, and marks the run
  // finished. Only the first call counts.
  void finish(const provider::StreamEvent& event);

  struct Subscription {
    std::vector<provider::StreamEvent> backlog;
    Reader reader;  // null when the run had finished
    bool finished = false;
  };
  // The backlog and, unless finished, a live reader that starts right after it. The run must
  // be held by a shared_ptr.
  Subscription subscribe();
  void unsubscribe(const Reader& reader);

  bool finished() const;
  std::vector<provider::StreamEvent> backlog() const;

 private:
  using Kept = std::shared_ptr<const provider::StreamEvent>;
  struct LiveEntry {
    Kept event;
    uint64_t offset;  // what the entries before it counted, from the run's start
  };
  // Where a live reader stands.
  struct ReaderState {
    Reader reader;        // kept for the wake-up of its condition variable
    uint64_t cursor = 0;  // the number of the next event it takes
    bool sleeping = false;  // waits for the next event to be published
    base::SteadyClock::time_point lastTake{};
  };

  // Adds the event to the backlog as far as its bounds allow.
  void keepLocked(const provider::StreamEvent& event) REQUIRES(mu_);
  // Adds the event to the readers' list and wakes the readers that wait for it.
  void appendLiveLocked(const provider::StreamEvent& event) REQUIRES(mu_);
  // Drops the events every reader has taken, then the oldest ones past the byte bound.
  void trimLiveLocked() REQUIRES(mu_);
  uint64_t liveEndLocked() const REQUIRES(mu_) { return liveFirst_ + live_.size(); }
  // Where a reader that fell behind the bound goes on: the oldest event of the newer half.
  uint64_t resumeAfterGapLocked() const REQUIRES(mu_);

  const base::CancelFunc cancel_;
  const size_t backlogBytes_;
  const size_t liveBytesBound_;
  // Nothing blocks while it is held but a reader's wait on its own condition variable, which
  // gives it up. A reader copies the events it takes after letting it go.
  mutable base::Mutex mu_;
  std::deque<provider::StreamEvent> events_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;   // what events_ counts (eventBytes)
  bool full_ GUARDED_BY(mu_) = false;  // the backlog reached backlogBytes_ and takes nothing more
  // The events as published, from number liveFirst_ on, and what every entry ever added to it
  // counted (the kept ones count liveCounted_ less the first one's offset).
  std::deque<LiveEntry> live_ GUARDED_BY(mu_);
  uint64_t liveFirst_ GUARDED_BY(mu_) = 0;
  uint64_t liveCounted_ GUARDED_BY(mu_) = 0;
  std::unordered_map<const LiveReader*, ReaderState> readers_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
};

}  // namespace quorvane::server
