#include "server/turn_stream.h"

#include <nlohmann/json.hpp>

#include "base/timing.h"
#include "server/kit/event_stream.h"

namespace quorvane::server {

using provider::StreamEvent;

void pipeRunToEncryptedSSE(httpx::ResponseWriter& w, httpx::Request& r,
                           const std::shared_ptr<DetachedRun>& run) {
  EventStream stream(w, r, Sealing::kSealed);
  stream.Open({.flushOnOpen = false});
  (void)stream.Comment("connected");

  // Everything below is written by this one task, so frames never interleave. An event that
  // cannot be sealed is left out; a device that went away ends the request's context.
  if (!run) {
    (void)stream.Send(StreamEvent{std::string(provider::kEventIdle), "", "", ""}.ToJson());
    return;
  }
  auto sub = run->subscribe();
  struct Unsubscribe {
    const std::shared_ptr<DetachedRun>& run;
    const DetachedRun::Reader& reader;
    ~Unsubscribe() { run->unsubscribe(reader); }
  } guard{run, sub.reader};

  for (const StreamEvent& ev : sub.backlog) (void)stream.Send(ev.ToJson());
  if (sub.finished) return;

  KeepAliveTicker keepAlive(base::Timing().eventKeepAlive);
  for (;;) {
    StreamEvent ev;
    switch (sub.reader->Receive(ev, keepAlive.untilDue(), r.ctx)) {
      case base::RecvStatus::kOk:
        (void)stream.Send(ev.ToJson());
        break;
      case base::RecvStatus::kTimeout:
        if (keepAlive.due()) (void)stream.Comment("keepalive");
        break;
      case base::RecvStatus::kClosed:    // finish handed over the final event first
      case base::RecvStatus::kCanceled:  // the device went away or the server is closing
        return;
    }
  }
}

void writeSingleEncryptedSSE(httpx::ResponseWriter& w, httpx::Request& r, const std::string& type,
                             const std::string& text, const std::string& toolName,
                             const std::string& remoteSessionId) {
  EventStream stream(w, r, Sealing::kSealed);
  stream.Open({.noProxyBuffering = false, .flushOnOpen = false});
  (void)stream.Send(StreamEvent{type, text, toolName, remoteSessionId}.ToJson());
}

}  // namespace quorvane::server
