#include "server/turns/turn_stream.h"

#include <deque>
#include <nlohmann/json.hpp>

#include "base/timing.h"
#include "server/kit/event_stream.h"

namespace quorvane::server {

using provider::StreamEvent;

namespace {

// A replayed answer (the backlog's merged delta, which holds all of the turn's text so far)
// goes out in frames of at most this many bytes of text, each made, sealed and written before
// the next: a reader that stops reading then holds its copy of the backlog and one small frame,
// not that text again as JSON, as JSON text and as a sealed frame.
constexpr size_t kReplayFrameText = 64 * 1024;

// One event's frame; a catalogue text's code and values go beside it on the console's stream.
void sendEvent(EventStream& stream, const StreamEvent& ev) {
  if (ev.coded) {
    (void)stream.Send(ev.ToJson(), *ev.coded);
  } else {
    (void)stream.Send(ev.ToJson());
  }
}

void sendBacklog(EventStream& stream, std::vector<StreamEvent>& backlog) {
  for (StreamEvent& ev : backlog) {
    if (ev.type != provider::kEventDelta || ev.text.size() <= kReplayFrameText) {
      sendEvent(stream, ev);
    } else {
      std::string_view rest = ev.text;
      while (!rest.empty() && !stream.Closed()) {
        // Cut before a UTF-8 continuation byte never splits a character.
        size_t cut = std::min(rest.size(), kReplayFrameText);
        while (cut < rest.size() && cut > kReplayFrameText - 4 &&
               (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) {
          --cut;
        }
        StreamEvent piece{ev.type, std::string(rest.substr(0, cut)), ev.toolName,
                          ev.remoteSessionId};
        (void)stream.Send(piece.ToJson());
        rest.remove_prefix(cut);
      }
    }
    std::string().swap(ev.text);  // sent: the copy goes
  }
}

// A run's stream; devices get sealed frames and keep-alive comments, the console neither.
void pipeRun(httpx::ResponseWriter& w, httpx::Request& r, const std::shared_ptr<DetachedRun>& run,
             std::optional<DetachedRun::Subscription> early, Sealing sealing) {
  const bool keepAlives = sealing == Sealing::kSealed;
  EventStream stream(w, r, sealing);
  stream.Open({.flushOnOpen = false});
  (void)stream.Comment("connected");

  // Everything below is written by this one task, so frames never interleave. An event that
  // cannot be sealed is left out; a client that went away ends the request's context.
  if (!run) {
    (void)stream.Send(StreamEvent{std::string(provider::kEventIdle), "", "", ""}.ToJson());
    return;
  }
  auto sub = early ? std::move(*early) : run->subscribe();
  struct Unsubscribe {
    const std::shared_ptr<DetachedRun>& run;
    const DetachedRun::Reader& reader;
    ~Unsubscribe() { run->unsubscribe(reader); }
  } guard{run, sub.reader};

  sendBacklog(stream, sub.backlog);
  if (sub.finished) return;

  KeepAliveTicker keepAlive(base::Timing().eventKeepAlive);
  // Each wake-up takes what the run published meanwhile (a bounded batch).
  std::deque<StreamEvent> batch;
  for (;;) {
    const base::RecvStatus got = keepAlives
                                     ? sub.reader->ReceiveAll(batch, keepAlive.untilDue(), r.ctx)
                                     : sub.reader->ReceiveAll(batch, r.ctx);
    switch (got) {
      case base::RecvStatus::kOk:
        for (const StreamEvent& ev : batch) sendEvent(stream, ev);
        break;
      case base::RecvStatus::kTimeout:
        if (keepAlive.due()) (void)stream.Comment("keepalive");
        break;
      case base::RecvStatus::kClosed:  // the run's final event was the last one taken
        return;
      case base::RecvStatus::kCanceled:  // the client went away or the server is closing
        return;
    }
  }
}

}  // namespace

void pipeRunToEncryptedSSE(httpx::ResponseWriter& w, httpx::Request& r,
                           const std::shared_ptr<DetachedRun>& run,
                           std::optional<DetachedRun::Subscription> early) {
  pipeRun(w, r, run, std::move(early), Sealing::kSealed);
}

void pipeRunToPlainSSE(httpx::ResponseWriter& w, httpx::Request& r,
                       const std::shared_ptr<DetachedRun>& run,
                       std::optional<DetachedRun::Subscription> early) {
  pipeRun(w, r, run, std::move(early), Sealing::kPlain);
}

void writeSingleEncryptedSSE(httpx::ResponseWriter& w, httpx::Request& r, const std::string& type,
                             const std::string& text, const std::string& toolName,
                             const std::string& remoteSessionId) {
  EventStream stream(w, r, Sealing::kSealed);
  stream.Open({.noProxyBuffering = false, .flushOnOpen = false});
  (void)stream.Send(StreamEvent{type, text, toolName, remoteSessionId}.ToJson());
}

}  // namespace quorvane::server
