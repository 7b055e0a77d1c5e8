#include "server/events/hub_events.h"

#include <fmt/core.h>

#include <atomic>
#include <deque>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "base/timing.h"
#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "platform/limits.h"
#include "server/kit/event_stream.h"
#include "server/routing/route_table.h"

namespace quorvane::server {

base::Json HubEvent::ToJson() const {
  base::Json out = base::Json::object();
  out["seq"] = Seq;
  out["type"] = Type;
  if (!SubjectID.empty()) out["sessionId"] = SubjectID;
  if (Running) out["running"] = true;
  if (QueueCount != 0) out["queueCount"] = QueueCount;
  if (!Source.empty()) out["source"] = Source;
  if (!Title.empty()) out["title"] = Title;
  out["ts"] = Timestamp;
  return out;
}

size_t PublishedEvent::bytes() const {
  return sizeof(PublishedEvent) + json.size() + Type.size() + SubjectID.size() + Source.size() +
         Title.size();
}

void EventBus::publish(HubEvent event) {
  // Numbered before the lock: two events published at once may arrive in either order.
  event.Seq = seq_.fetch_add(1) + 1;
  if (event.Timestamp == 0) event.Timestamp = base::UnixMillis(base::Now());
  auto shared = std::make_shared<PublishedEvent>();
  static_cast<HubEvent&>(*shared) = std::move(event);
  shared->json = base::EncodeJson(shared->ToJson());
  const size_t bytes = shared->bytes();
  const SharedEvent ev = std::move(shared);
  base::ReaderLock lock(mu_);
  for (const Listener& ch : subs_) (void)ch->TryOffer(ev, bytes);
}

std::pair<EventBus::Listener, std::function<void()>> EventBus::subscribe() {
  auto ch = std::make_shared<base::Channel<SharedEvent>>(kListenerBuffer, kListenerBytes);
  {
    base::WriterLock lock(mu_);
    subs_.insert(ch);
  }
  std::weak_ptr<base::Channel<SharedEvent>> weakCh = ch;
  auto unsubscribe = [this, weakCh] {
    auto c = weakCh.lock();
    if (!c) return;
    base::WriterLock lock(mu_);
    // Closed under the write lock, so never while an event is being offered to it.
    if (subs_.erase(c) != 0) c->Close();
  };
  return {ch, unsubscribe};
}

size_t EventBus::listenerCount() const {
  base::ReaderLock lock(mu_);
  return subs_.size();
}

namespace {

std::string streamNotice(const char* type) {
  HubEvent ev;
  ev.Type = type;
  ev.Timestamp = base::UnixMillis(base::Now());
  return base::EncodeJson(ev.ToJson());
}

// Hands the allocator's free memory back to the system after a stream ended. A burst of
// streams leaves its buffers spread over the allocator's arenas, which keep them otherwise.
// Streams that end together share a pass: one that ends during a pass asks for one more,
// which the stream doing the passes makes.
void releaseMemoryAfterStream() {
  static std::atomic<uint64_t> asked{0};
  if (asked.fetch_add(1) != 0) return;
  uint64_t served = 1;
  do {
    platform::ReleaseFreeMemory();
    served = asked.fetch_sub(served) - served;
  } while (served != 0);
}

void pipeHubStream(httpx::ResponseWriter& w, httpx::Request& r, EventBus& bus, Sealing sealing) {
  EventStream stream(w, r, sealing);
  stream.Open({.contentType = "text/event-stream", .writeStatus = false, .flushOnOpen = false});

  auto [listener, unsubscribe] = bus.subscribe();
  struct Unsubscribe {
    std::function<void()> fn;
    ~Unsubscribe() { fn(); }
  } guard{unsubscribe};

  auto send = [&](std::string_view json) { return static_cast<bool>(stream.Send(json)); };
  if (!send(streamNotice("connected"))) return;

  KeepAliveTicker heartbeat(base::Timing().hubHeartbeat);
  std::deque<SharedEvent> batch;
  for (;;) {
    switch (listener->ReceiveAll(batch, heartbeat.untilDue(), r.ctx)) {
      case base::RecvStatus::kOk:
        for (const SharedEvent& ev : batch) {
          if (!send(ev->json)) return;
        }
        break;
      case base::RecvStatus::kTimeout:
        if (heartbeat.due() && !send(streamNotice("heartbeat"))) return;
        break;
      case base::RecvStatus::kClosed:
      case base::RecvStatus::kCanceled:
        return;
    }
  }
}

}  // namespace

void serveHubStream(httpx::ResponseWriter& w, httpx::Request& r, EventBus& bus, Sealing sealing) {
  if (!w.CanFlush()) {
    writePlainError(w, 500, "streaming unsupported");
    return;
  }
  pipeHubStream(w, r, bus, sealing);
  releaseMemoryAfterStream();
}

void AddHubEventRoutes(RouteTable& table, EventBus& bus) {
  table.Add({
      {"GET", "/api/v1/events", Access::kSigned,
       [&bus](httpx::ResponseWriter& w, httpx::Request& r) -> HandlerResult {
         serveHubStream(w, r, bus, Sealing::kSealed);
         return Reply::Written();
       }},
      {"GET", "/local/events", Access::kConsoleQueryToken,
       [&bus](httpx::ResponseWriter& w, httpx::Request& r) -> HandlerResult {
         serveHubStream(w, r, bus, Sealing::kPlain);
         return Reply::Written();
       }},
  });
}

}  // namespace quorvane::server
