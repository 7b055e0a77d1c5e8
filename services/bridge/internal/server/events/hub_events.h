#pragma once
// The hub event bus: short numbered notices for every listener (devices and the console) about
// changes that concern more than one client. Publishing never blocks: a full listener misses
// the event. Every listener shares the one copy of an event that the bus made, so that what
// unread streams hold does not grow with their number. Its lock is the innermost of the
// server's: areas publish only after releasing their own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/channel.h"
#include "base/json.h"
#include "base/mutex.h"
#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "server/kit/reply.h"

namespace quorvane::server {

// Slots of every listener's buffer, and the bytes its events may count together (see
// PublishedEvent::bytes): a listener that is full either way misses events.
inline constexpr size_t kListenerBuffer = 64;
inline constexpr size_t kListenerBytes = 256 * 1024;

struct HubEvent {
  int64_t Seq = 0;  // given by the bus; 0 in a stream's own "connected" and "heartbeat"
  std::string Type;
  // The session the event concerns, or the device of "device_paired"; key "sessionId", omitted
  // when empty.
  std::string SubjectID;
  bool Running = false;   // omitted when false
  int QueueCount = 0;     // omitted when 0
  std::string Source;     // omitted when empty
  std::string Title;      // omitted when empty
  int64_t Timestamp = 0;  // Unix milliseconds, key "ts"

  base::Json ToJson() const;
};

// An event as the bus hands it out: numbered and stamped, with its JSON text made once.
struct PublishedEvent : HubEvent {
  std::string json;
  // What the event counts against a listener's byte bound: its record and its text.
  size_t bytes() const;
};
using SharedEvent = std::shared_ptr<const PublishedEvent>;

class EventBus {
 public:
  using Listener = std::shared_ptr<base::Channel<SharedEvent>>;

  // Numbers the event, stamps it when the caller left `Timestamp` at 0, and offers it to every
  // listener without waiting.
  void publish(HubEvent event);
  // A new listener and the operation that removes and closes it (a second call does nothing;
  // call it while the bus lives).
  std::pair<Listener, std::function<void()>> subscribe();
  size_t listenerCount() const;

 private:
  mutable base::SharedMutex mu_;  // shared while offering, exclusive to change subs_
  std::unordered_set<Listener> subs_ GUARDED_BY(mu_);
  std::atomic<int64_t> seq_{0};
};

// Serves one hub-event stream until the listener goes away: a "connected" frame, every event,
// and a "heartbeat" frame on its own ticker; sealed for devices, plain for the console.
void serveHubStream(httpx::ResponseWriter& w, httpx::Request& r, EventBus& bus, Sealing sealing);

class RouteTable;
// GET /api/v1/events, the sealed stream for devices, and GET /local/events, the console's
// plain one.
void AddHubEventRoutes(RouteTable& table, EventBus& bus);

}  // namespace quorvane::server
