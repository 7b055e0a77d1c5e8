#pragma once
// The one writer of server-sent event streams (run streams, hub events, the terminal, and the
// console's and gateway's streams): the headers, "data:" frames sealed for the device or plain,
// comment lines, keep-alive ticks, a flush after every frame. Once a write fails the stream
// counts as closed and writes nothing more.

#include <cstdint>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "server/kit/reply.h"

namespace quorvane::server {

struct EventStreamOptions {
  std::string_view contentType = "text/event-stream; charset=utf-8";
  bool noProxyBuffering = true;  // "X-Accel-Buffering: no"
  bool writeStatus = true;       // status 200 at Open; else the first frame sends it
  bool flushOnOpen = true;
};

class EventStream {
 public:
  EventStream(httpx::ResponseWriter& w, const httpx::Request& r, Sealing sealing)
      : w_(w), r_(r), sealing_(sealing) {}
  ~EventStream() { Close(); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Sets Content-Type, "Cache-Control: no-cache", "Connection: keep-alive" (and
  // X-Accel-Buffering unless told not to), then writes the status and flushes as asked.
  void Open(const EventStreamOptions& options = {});
  // One "data: <json>\n\n" frame, sealed on sealed streams, flushed when the writer can.
  // Fails with kInvalid when the frame cannot be sealed (nothing written), kClosed once closed,
  // or with the write's or flush's error (the stream is closed from then on).
  base::Status Send(std::string_view json);
  base::Status Send(const base::Json& event);
  // A console frame whose text is `text`: its code and values beside the frame's own fields
  // (a sealed stream, the device's, gets the frame alone).
  base::Status Send(base::Json event, const base::Text& text);
  // ": <text>\n\n", flushed.
  base::Status Comment(std::string_view text);
  // Writes ": keepalive" every `period` on a ticker thread of its own until Close or the end
  // of `ctx` (for streams written from several threads). Close joins it.
  void StartKeepAlive(base::Duration period, const base::ContextPtr& ctx);
  // Writes nothing more and stops the ticker.
  void Close();
  bool Closed() const;

 private:
  base::Status writeLocked(std::string_view frame) REQUIRES(mu_);

  mutable base::Mutex mu_;
  base::CondVar stop_;  // Close and the end of ctx_ wake the ticker
  httpx::ResponseWriter& w_ GUARDED_BY(mu_);  // every write goes through mu_
  const httpx::Request& r_;
  const Sealing sealing_;
  bool closed_ GUARDED_BY(mu_) = false;
  // Set by StartKeepAlive before the ticker starts and cleared by Close after it is joined, both
  // on the owner's thread: no guard.
  std::thread ticker_;
  uint64_t ctxHook_ = 0;
  base::ContextPtr ctx_;
};

// The keep-alive schedule of a stream's receive loop: ticks on its own period, whether or not
// events were sent in between. Ticks that a held-up loop missed are not made up for.
class KeepAliveTicker {
 public:
  explicit KeepAliveTicker(base::Duration period)
      : period_(period), next_(base::SteadyClock::now() + period) {}
  // How long the loop may wait for its next event.
  base::Duration untilDue() const;
  // True, and the next tick scheduled, when a tick is due.
  bool due();

 private:
  base::Duration period_;
  base::SteadyClock::time_point next_;
};

}  // namespace quorvane::server
