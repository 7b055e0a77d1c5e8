#include "server/hub_events.h"

#include <fmt/core.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/timing.h"
#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "server/server.h"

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

void eventBus::publish(HubEvent event) {
  // Numbered before the lock: two events published at once may arrive in either order.
  event.Seq = seq_.fetch_add(1) + 1;
  if (event.Timestamp == 0) event.Timestamp = base::UnixMillis(base::Now());
  std::shared_lock lock(mu_);
  for (const Listener& ch : subs_) (void)ch->TryOffer(event);
}

std::pair<eventBus::Listener, std::function<void()>> eventBus::subscribe() {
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

size_t eventBus::listenerCount() const {
  std::shared_lock lock(mu_);
  return subs_.size();
}

std::shared_ptr<eventBus> Server::bus() {
  std::unique_lock lock(mu_);
  if (!events_) events_ = std::make_shared<eventBus>();
  return events_;
}

void Server::emitHubEvent(HubEvent event) { bus()->publish(std::move(event)); }

namespace {

// Writes one "data:" frame and flushes it; false when the stream has to end.
bool sendHubFrame(httpx::ResponseWriter& w, const httpx::Request& r, bool encrypted,
                  const HubEvent& ev) {
  std::string json = base::EncodeJson(ev.ToJson());
  if (encrypted) {
    auto sealed = sealEventFrame(r, json);
    if (!sealed) return false;
    json = std::move(*sealed);
  }
  if (!w.Write(fmt::format("data: {}\n\n", json))) return false;
  return static_cast<bool>(w.Flush());
}

HubEvent streamNotice(const char* type) {
  HubEvent ev;
  ev.Type = type;
  ev.Timestamp = base::UnixMillis(base::Now());
  return ev;
}

}  // namespace

void Server::serveEventStream(httpx::ResponseWriter& w, httpx::Request& r, bool encrypted) {
  if (!w.CanFlush()) {
    writePlainError(w, 500, "streaming unsupported");
    return;
  }
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");

  const std::shared_ptr<eventBus> hub = bus();  // kept alive for the unsubscribe below
  auto [listener, unsubscribe] = hub->subscribe();
  struct Unsubscribe {
    std::function<void()> fn;
    ~Unsubscribe() { fn(); }
  } guard{unsubscribe};

  if (!sendHubFrame(w, r, encrypted, streamNotice("connected"))) return;

  // Heartbeats follow their own ticker, whether or not events were sent in between.
  const auto period = base::Timing().hubHeartbeat;
  auto nextTick = base::SteadyClock::now() + period;
  for (;;) {
    HubEvent ev;
    const auto now = base::SteadyClock::now();
    const auto wait = nextTick > now ? nextTick - now : base::Duration::zero();
    switch (listener->Receive(ev, wait, r.ctx)) {
      case base::RecvStatus::kOk:
        if (!sendHubFrame(w, r, encrypted, ev)) return;
        break;
      case base::RecvStatus::kTimeout:
        if (base::SteadyClock::now() >= nextTick) {
          nextTick += period;
          if (!sendHubFrame(w, r, encrypted, streamNotice("heartbeat"))) return;
        }
        break;
      case base::RecvStatus::kClosed:
      case base::RecvStatus::kCanceled:
        return;
    }
  }
}

void Server::handleEventsE2EE(httpx::ResponseWriter& w, httpx::Request& r) {
  serveEventStream(w, r, true);
}

}  // namespace quorvane::server
