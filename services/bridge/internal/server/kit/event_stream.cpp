#include "server/kit/event_stream.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "server/kit/text_code.h"

namespace quorvane::server {

void EventStream::Open(const EventStreamOptions& options) {
  base::MutexLock lock(mu_);
  auto& h = w_.Header();
  h.Set("Content-Type", std::string(options.contentType));
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  if (options.noProxyBuffering) h.Set("X-Accel-Buffering", "no");
  if (options.writeStatus) w_.WriteHeader(200);
  if (options.flushOnOpen && w_.CanFlush() && !w_.Flush()) closed_ = true;
}

base::Status EventStream::writeLocked(std::string_view frame) {
  if (closed_) return base::Fail("event stream closed", base::ErrorKind::kClosed);
  if (auto st = w_.Write(frame); !st) {
    closed_ = true;
    return st;
  }
  if (w_.CanFlush()) {
    if (auto st = w_.Flush(); !st) {
      closed_ = true;
      return st;
    }
  }
  return base::Ok();
}

base::Status EventStream::Send(std::string_view json) {
  // The whole frame is built in one buffer: the envelope is sealed straight into it.
  std::string frame;
  if (sealing_ == Sealing::kSealed) {
    auto sealed = sealEventFrame(r_, json, "data: ", "\n\n");
    if (!sealed) return base::Fail(sealed.error().Message(), base::ErrorKind::kInvalid);
    frame = std::move(*sealed);
  } else {
    frame.reserve(json.size() + 8);
    frame.append("data: ").append(json).append("\n\n");
  }
  base::MutexLock lock(mu_);
  return writeLocked(frame);
}

base::Status EventStream::Send(const base::Json& event) {
  // The text overload, also where the whole JSON header is seen (a std::string converts to both).
  return Send(std::string_view(base::EncodeJson(event)));
}

base::Status EventStream::Send(base::Json event, const base::Text& text) {
  if (sealing_ == Sealing::kPlain) PutTextCode(event, text);
  return Send(event);
}

base::Status EventStream::Comment(std::string_view text) {
  std::string frame = ": " + std::string(text) + "\n\n";
  base::MutexLock lock(mu_);
  return writeLocked(frame);
}

void EventStream::StartKeepAlive(base::Duration period, const base::ContextPtr& ctx) {
  ctx_ = ctx;
  ctxHook_ = ctx->OnDone([this] {
    { base::MutexLock lock(mu_); }
    stop_.NotifyAll();
  });
  try {
    ticker_ = std::thread([this, period] {
      base::MutexLock lock(mu_);
      auto next = base::SteadyClock::now() + period;
      while (!closed_ && !ctx_->Done()) {
        if (!stop_.WaitUntil(mu_, next)) {
          if (closed_ || ctx_->Done()) break;
          (void)writeLocked(": keepalive\n\n");
          next += period;
          // Held up for a whole period or more: one comment for the ones missed, not a burst.
          if (const auto now = base::SteadyClock::now(); next <= now) next = now + period;
        }
      }
    });
  } catch (const std::system_error&) {
    // Without the ticker the stream still works; only the comments are missing.
  }
}

void EventStream::Close() {
  {
    base::MutexLock lock(mu_);
    closed_ = true;
  }
  stop_.NotifyAll();
  if (ticker_.joinable()) ticker_.join();
  if (ctx_ && ctxHook_ != 0) ctx_->RemoveOnDone(ctxHook_);
  ctxHook_ = 0;
}

bool EventStream::Closed() const {
  base::MutexLock lock(mu_);
  return closed_;
}

base::Duration KeepAliveTicker::untilDue() const {
  const auto now = base::SteadyClock::now();
  return next_ > now ? next_ - now : base::Duration::zero();
}

bool KeepAliveTicker::due() {
  const auto now = base::SteadyClock::now();
  if (now < next_) return false;
  next_ += period_;
  // A loop held up for a whole period or more (a busy machine, a slow write) gives one tick for
  // the ones it missed, not a burst of them: the next one comes a period from now.
  if (next_ <= now) next_ = now + period_;
  return true;
}

}  // namespace quorvane::server
