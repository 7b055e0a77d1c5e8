// A run as a device reads it: server-sent events whose every frame is an encrypted envelope.

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/timing.h"
#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "server/server.h"

namespace quorvane::server {

using provider::StreamEvent;

namespace {

void setStreamHeaders(httpx::ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream; charset=utf-8");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
}

void flushIfPossible(httpx::ResponseWriter& w) {
  if (w.CanFlush()) (void)w.Flush();
}

// One encrypted frame. An event that cannot be sealed is left out; write errors are noticed
// through the request's context ending.
void sendRunFrame(httpx::ResponseWriter& w, const httpx::Request& r, const StreamEvent& ev) {
  auto sealed = sealEventFrame(r, base::EncodeJson(ev.ToJson()));
  if (!sealed) return;
  (void)w.Write(fmt::format("data: {}\n\n", *sealed));
  flushIfPossible(w);
}

}  // namespace

void Server::pipeRunToEncryptedSSE(httpx::ResponseWriter& w, httpx::Request& r,
                                   const std::shared_ptr<detachedRun>& run) {
  setStreamHeaders(w);
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  (void)w.Write(": connected\n\n");
  flushIfPossible(w);

  // Everything below is written by this one task, so frames never interleave.
  if (!run) {
    sendRunFrame(w, r, StreamEvent{std::string(provider::kEventIdle), "", "", ""});
    return;
  }
  auto sub = run->subscribe();
  struct Unsubscribe {
    const std::shared_ptr<detachedRun>& run;
    const detachedRun::Reader& reader;
    ~Unsubscribe() { run->unsubscribe(reader); }
  } guard{run, sub.reader};

  for (const StreamEvent& ev : sub.backlog) sendRunFrame(w, r, ev);
  if (sub.finished) return;

  const auto period = base::Timing().eventKeepAlive;
  auto nextTick = base::SteadyClock::now() + period;
  for (;;) {
    StreamEvent ev;
    const auto now = base::SteadyClock::now();
    const auto wait = nextTick > now ? nextTick - now : base::Duration::zero();
    switch (sub.reader->Receive(ev, wait, r.ctx)) {
      case base::RecvStatus::kOk:
        sendRunFrame(w, r, ev);
        break;
      case base::RecvStatus::kTimeout:
        if (base::SteadyClock::now() >= nextTick) {
          nextTick += period;
          (void)w.Write(": keepalive\n\n");
          flushIfPossible(w);
        }
        break;
      case base::RecvStatus::kClosed:    // finish handed over the final event first
      case base::RecvStatus::kCanceled:  // the device went away or the server is closing
        return;
    }
  }
}

void Server::writeSingleEncryptedSSE(httpx::ResponseWriter& w, httpx::Request& r,
                                     const std::string& type, const std::string& text,
                                     const std::string& toolName,
                                     const std::string& remoteSessionId) {
  setStreamHeaders(w);
  w.WriteHeader(200);
  auto sealed = sealEventFrame(
      r, base::EncodeJson(StreamEvent{type, text, toolName, remoteSessionId}.ToJson()));
  if (sealed) (void)w.Write(fmt::format("data: {}\n\n", *sealed));
  flushIfPossible(w);
}

}  // namespace quorvane::server
