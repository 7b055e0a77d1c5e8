#include "server/hub_events.h"

#include <fmt/core.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "base/timing.h"
#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "server/kit/event_stream.h"
#include "server/route_table.h"

namespace quorvane::server {

base::Json HubEvent::ToJson() const {
  base::Json out = base::Json::object();
  out["seq"] = Seq;
  out["type"] = Type;
  if (!SessionID.empty()) out["sessionId"] = SessionID;
  if (Running) out["running"] = true;
  if (QueueCount != 0) out["queueCount"] = QueueCount;
  if (!Source.empty()) out["source"] = Source;
  if (!Title.empty()) out["title"] = Title;
  out["ts"] = Timestamp;
  return out;
}

void EventBus::publish(HubEvent event) {
  // Numbered before the lock: two events published at once may arrive in either order.
  event.Seq = seq_.fetch_add(1) + 1;
  if (event.Timestamp == 0) event.Timestamp = base::UnixMillis(base::Now());
  std::shared_lock lock(mu_);
  for (const Listener& ch : subs_) (void)ch->TryOffer(event);
}

std::pair<EventBus::Listener, std::function<void()>> EventBus::subscribe() {
  auto ch = std::make_shared<base::Channel<HubEvent>>(kListenerBuffer);
  {
    std::unique_lock lock(mu_);
    subs_.insert(ch);
  }
  std::weak_ptr<base::Channel<HubEvent>> weakCh = ch;
  auto unsubscribe = [this, weakCh] {
    auto c = weakCh.lock();
    if (!c) return;
    std::unique_lock lock(mu_);
    // Closed under the write lock, so never while an event is being offered to it.
    if (subs_.erase(c) != 0) c->Close();
  };
  return {ch, unsubscribe};
}

size_t EventBus::listenerCount() const {
  std::shared_lock lock(mu_);
  return subs_.size();
}

namespace {

HubEvent streamNotice(const char* type) {
  HubEvent ev;
  ev.Type = type;
  ev.Timestamp = base::UnixMillis(base::Now());
  return ev;
}

}  // namespace

void serveHubStream(httpx::ResponseWriter& w, httpx::Request& r, EventBus& bus, Sealing sealing) {
  if (!w.CanFlush()) {
    writePlainError(w, 500, "streaming unsupported");
    return;
  }
  EventStream stream(w, r, sealing);
  stream.Open({.contentType = "text/event-stream", .writeStatus = false, .flushOnOpen = false});

  auto [listener, unsubscribe] = bus.subscribe();
  struct Unsubscribe {
    std::function<void()> fn;
    ~Unsubscribe() { fn(); }
  } guard{unsubscribe};

  auto send = [&](const HubEvent& ev) { return static_cast<bool>(stream.Send(ev.ToJson())); };
  if (!send(streamNotice("connected"))) return;

  KeepAliveTicker heartbeat(base::Timing().hubHeartbeat);
  for (;;) {
    HubEvent ev;
    switch (listener->Receive(ev, heartbeat.untilDue(), r.ctx)) {
      case base::RecvStatus::kOk:
        if (!send(ev)) return;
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

void AddHubEventRoutes(RouteTable& table, EventBus& bus) {
  table.Add({{"GET", "/api/v1/events", Access::kSigned,
              [&bus](httpx::ResponseWriter& w, httpx::Request& r) -> HandlerResult {
                serveHubStream(w, r, bus, Sealing::kSealed);
                return Reply::Written();
              }}});
}

}  // namespace quorvane::server
