#include "yamux/session.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>

#include <fmt/core.h>

#include "base/timer.h"
#include "yamux/core.h"

namespace quorvane::yamux {

namespace detail {

using base::ErrorKind;

base::Error sessionShutdown() { return base::Error("yamux: session shutdown", ErrorKind::kClosed); }
base::Error streamClosed() { return base::Error("yamux: stream closed", ErrorKind::kClosed); }
base::Error streamReset() { return base::Error("yamux: stream reset", ErrorKind::kClosed); }
base::Error ioTimeout() { return base::Error("yamux: i/o timeout", ErrorKind::kTimeout); }

namespace {

constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kMaxBatch = 512 * 1024;
// More queued control frames than this means the peer stopped reading while it keeps asking
// for answers; the session ends instead of queueing without bound.
constexpr size_t kMaxPriorityQueue = 8192;
// How long the last go-away may take before the connection is closed anyway.
constexpr auto kFinalWriteLimit = std::chrono::seconds(1);

base::Error protocolError(std::string what) {
  return base::Error(fmt::format("yamux: protocol error: {}", what), ErrorKind::kInvalid);
}

}  // namespace

void StreamState::fireWatchLocked() {
  if (!watchFn) return;
  watchTimer = base::ScheduleAfter(base::Duration::zero(), std::move(watchFn));
  watchFn = nullptr;
}

SessionCore::SessionCore(std::unique_ptr<httpx::Conn> c, Session::Role r, Config config)
    : conn(std::move(c)),
      role(r),
      cfg(config),
      remoteAddr(conn->RemoteAddr()),
      localAddr(conn->LocalAddr()) {
  nextID = role == Session::Role::kClient ? 1 : 2;
}

void SessionCore::start() {
  auto self = shared_from_this();
  reader = std::thread([self] { self->readLoop(); });
  try {
    writer = std::thread([self] { self->writeLoop(); });
  } catch (...) {
    terminate(base::Error("yamux: cannot start the writer"), std::nullopt);
    reader.join();
    throw;
  }
  if (cfg.enableKeepAlive) {
    std::weak_ptr<SessionCore> weak = self;
    base::MutexLock lock(mu);
    keepAliveTimer = base::ScheduleAfter(cfg.keepAliveInterval, [weak] {
      if (auto s = weak.lock()) s->keepAliveTick();
    });
  }
}

std::optional<base::Error> SessionCore::endError() const {
  base::MutexLock lock(mu);
  return endErr;
}

void SessionCore::terminate(std::optional<base::Error> err, std::optional<GoAwayCode> goAway) {
  std::vector<StreamPtr> all;
  std::vector<uint64_t> timers;
  {
    base::MutexLock lock(mu);
    if (ended) return;
    ended = true;
    endErr = std::move(err);
    for (auto& [id, st] : streams) all.push_back(st);
    streams.clear();
    backlog.clear();
    if (keepAliveTimer != 0) timers.push_back(keepAliveTimer);
    keepAliveTimer = 0;
    for (auto& [id, p] : pings) {
      if (p.timer != 0) timers.push_back(p.timer);
    }
    pings.clear();
  }
  acceptCv.NotifyAll();
  endedCv.NotifyAll();
  pingCv.NotifyAll();

  bool closeNow = true;
  {
    base::MutexLock lock(sendMu);
    // Frames nobody has taken yet are failed; their writers wake up.
    for (auto* q : {&priorityQ, &streamQ}) {
      for (auto& f : *q) {
        f->done = true;
        f->err = sessionShutdown();
      }
      q->clear();
    }
    bufferedBytes = 0;
    if (goAway && !sendStopped) {
      auto f = std::make_shared<OutFrame>();
      EncodeHeader({kProtoVersion, static_cast<uint8_t>(FrameType::kGoAway), 0, 0,
                    static_cast<uint32_t>(*goAway)},
                   f->hdr);
      priorityQ.push_back(std::move(f));
      closeAfterFlush = true;
      closeNow = false;
    }
    sendStopped = true;
  }
  sendCv.NotifyAll();
  doneCv.NotifyAll();
  if (closeNow) {
    conn->Close();
  } else {
    // A write in progress gets little time left; the go-away follows it.
    conn->SetWriteDeadline(SteadyClock::now() + kFinalWriteLimit);
  }

  for (auto& st : all) {
    base::MutexLock lock(st->mu);
    st->dead = true;
    st->fireWatchLocked();
    if (st->closeTimer != 0) timers.push_back(st->closeTimer);
    if (st->openTimer != 0) timers.push_back(st->openTimer);
    st->closeTimer = st->openTimer = 0;
    st->cv.NotifyAll();
  }
  for (uint64_t t : timers) base::CancelTimer(t);
}

void SessionCore::sendFrame(FrameType type, uint16_t flags, uint32_t streamID, uint32_t length,
                            bool priority) {
  auto f = std::make_shared<OutFrame>();
  EncodeHeader({kProtoVersion, static_cast<uint8_t>(type), flags, streamID, length}, f->hdr);
  bool overflow = false;
  {
    base::MutexLock lock(sendMu);
    if (sendStopped) return;
    auto& q = priority ? priorityQ : streamQ;
    overflow = priority && q.size() >= kMaxPriorityQueue;
    if (!overflow) q.push_back(std::move(f));
  }
  if (overflow) {
    terminate(base::Error("yamux: peer does not read its control frames"), std::nullopt);
    return;
  }
  sendCv.NotifyOne();
}

base::Status SessionCore::sendAndWait(const std::vector<OutFramePtr>& frames,
                                      SteadyClock::time_point deadline, size_t* returned) {
  *returned = 0;
  base::MutexLock lock(sendMu);
  if (sendStopped) {
    lock.Unlock();
    for (const auto& f : frames) *returned += f->len;
    return base::Fail(endError().value_or(sessionShutdown()));
  }
  for (const auto& f : frames) streamQ.push_back(f);
  lock.Unlock();
  kick();
  lock.Lock();
  auto allDone = [&] {
    return std::all_of(frames.begin(), frames.end(), [](const OutFramePtr& f) { return f->done; });
  };
  if (deadline == SteadyClock::time_point::max()) {
    while (!allDone()) doneCv.Wait(sendMu);
  } else {
    while (!allDone() && doneCv.WaitUntil(sendMu, deadline)) {
    }
    if (!allDone()) {
      for (const auto& f : frames) {
        if (f->taken || f->done) continue;
        auto it = std::find(streamQ.begin(), streamQ.end(), f);
        if (it != streamQ.end()) streamQ.erase(it);
        f->done = true;
        f->err = ioTimeout();
      }
      // Frames the writer holds borrow the caller's bytes: wait for them (the connection's
      // write time-out bounds this).
      while (!allDone()) doneCv.Wait(sendMu);
    }
  }
  std::optional<base::Error> err;
  for (const auto& f : frames) {
    if (!f->taken) *returned += f->len;  // never reached the connection
    if (f->err && !err) err = f->err;
  }
  if (err) return base::Fail(*err);
  return base::Ok();
}

bool SessionCore::sendBuffered(std::vector<OutFramePtr>& frames, size_t bytes) {
  {
    base::MutexLock lock(sendMu);
    if (sendStopped || bufferedBytes + bytes > kSendBuffer) return false;
    bufferedBytes += bytes;
    for (auto& f : frames) streamQ.push_back(std::move(f));
  }
  kick();
  return true;
}

void SessionCore::removeStream(uint32_t id) {
  base::MutexLock lock(mu);
  streams.erase(id);
}

// ---- the writer ----

SessionCore::FlushResult SessionCore::flush(bool wait) {
  if (wait) {
    connWriteMu.Lock();
  } else if (!connWriteMu.TryLock()) {
    return FlushResult::kBusy;
  }
  std::optional<base::Error> failed;
  const FlushResult result = flushLocked(wait, &failed);
  connWriteMu.Unlock();
  if (failed) terminate(std::move(*failed), std::nullopt);
  return result;
}

SessionCore::FlushResult SessionCore::flushLocked(bool wait, std::optional<base::Error>* failed) {
  std::vector<OutFramePtr> taken;
  for (int round = 0;; ++round) {
    taken.clear();
    bool finalFlush = false;
    {
      base::MutexLock lock(sendMu);
      // The last frames after the end (the go-away) are the writer thread's, and so is what
      // other streams queue while a stream writes its own.
      if (!wait && (sendStopped || round > 0)) {
        return priorityQ.empty() && streamQ.empty() ? FlushResult::kDone : FlushResult::kBusy;
      }
      if (priorityQ.empty() && streamQ.empty()) return FlushResult::kDone;
      size_t bytes = 0;
      while (!priorityQ.empty()) {
        taken.push_back(std::move(priorityQ.front()));
        priorityQ.pop_front();
      }
      while (!streamQ.empty() && bytes < kMaxBatch) {
        bytes += streamQ.front()->len;
        taken.push_back(std::move(streamQ.front()));
        streamQ.pop_front();
      }
      for (auto& f : taken) {
        f->taken = true;
        if (!f->owned.empty()) bufferedBytes -= f->len;
      }
      finalFlush = closeAfterFlush;
    }
    batch_.clear();
    for (const auto& f : taken) {
      batch_.append(f->hdr, kHeaderSize);
      if (f->len > 0) batch_.append(f->data, f->len);
    }
    conn->SetWriteDeadline(
        SteadyClock::now() + (finalFlush
                            ? std::min<base::Duration>(cfg.connectionWriteTimeout, kFinalWriteLimit)
                            : cfg.connectionWriteTimeout));
    base::Status st = conn->Write(batch_);
    {
      base::MutexLock lock(sendMu);
      for (auto& f : taken) {
        f->done = true;
        if (!st) f->err = st.error();
      }
    }
    doneCv.NotifyAll();
    if (!st) {
      *failed = st.error();
      return FlushResult::kFailed;
    }
  }
}

void SessionCore::kick() {
  // A stream writes the queue itself when the connection is free, which saves waking the writer
  // thread; otherwise the writer thread (or whoever writes now and looks again) takes it.
  if (flush(false) == FlushResult::kBusy) sendCv.NotifyOne();
}

void SessionCore::writeLoop() {
  for (;;) {
    {
      base::MutexLock lock(sendMu);
      while (priorityQ.empty() && streamQ.empty() && !sendStopped) sendCv.Wait(sendMu);
      if (priorityQ.empty() && streamQ.empty()) break;  // stopped, nothing left
    }
    if (flush(true) == FlushResult::kFailed) break;
  }
  bool closeConn;
  {
    base::MutexLock lock(sendMu);
    closeConn = closeAfterFlush;
  }
  if (closeConn) {
    base::MutexLock writing(connWriteMu);  // after a stream's write in progress
    conn->Close();
  }
}

// ---- the reader ----

base::Status SessionCore::fill() {
  if (rstart_ > 0 && rstart_ == rend_) rstart_ = rend_ = 0;
  if (rbuf_.size() - rend_ < kReadChunk / 4) {
    // Move the unread bytes to the front, or grow when they fill the buffer.
    if (rstart_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
      rend_ -= rstart_;
      rstart_ = 0;
    }
    if (rbuf_.size() - rend_ < kReadChunk / 4) rbuf_.resize(rbuf_.size() + kReadChunk);
  }
  auto n = conn->Read(rbuf_.data() + rend_, rbuf_.size() - rend_);
  if (!n) return base::Fail(n.error());
  if (*n == 0) {
    rEOF_ = true;
    return base::Fail("yamux: unexpected EOF", ErrorKind::kClosed);
  }
  rend_ += *n;
  return base::Ok();
}

base::Status SessionCore::ensure(size_t n) {
  if (rbuf_.size() - rstart_ < n) {
    std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
    rend_ -= rstart_;
    rstart_ = 0;
    if (rbuf_.size() < n) rbuf_.resize(n);
  }
  while (rend_ - rstart_ < n) {
    if (auto st = fill(); !st) return st;
  }
  return base::Ok();
}

base::Status SessionCore::discard(size_t n) {
  while (n > 0) {
    if (rend_ == rstart_) {
      if (auto st = fill(); !st) return st;
    }
    size_t k = std::min(n, rend_ - rstart_);
    rstart_ += k;
    n -= k;
  }
  return base::Ok();
}

void SessionCore::readLoop() {
  rbuf_.resize(kReadChunk);
  for (;;) {
    // The end of the connection between two frames is how a peer without a go-away ends.
    if (rend_ == rstart_) {
      auto st = fill();
      if (!st) {
        if (rEOF_) {
          terminate(std::nullopt, std::nullopt);
        } else {
          terminate(st.error(), std::nullopt);
        }
        return;
      }
    }
    if (auto st = ensure(kHeaderSize); !st) {
      terminate(st.error(), std::nullopt);
      return;
    }
    FrameHeader h = DecodeHeader(rbuf_.data() + rstart_);
    rstart_ += kHeaderSize;
    if (auto st = handleFrame(h); !st) {
      bool protocol = st.error().Kind() == ErrorKind::kInvalid;
      terminate(st.error(), protocol ? std::optional(GoAwayCode::kProtocolError) : std::nullopt);
      return;
    }
  }
}

base::Status SessionCore::handleFrame(const FrameHeader& h) {
  if (h.version != kProtoVersion) {
    return base::Fail(protocolError(fmt::format("invalid protocol version {}", h.version)));
  }
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      return handleStreamFrame(h);
    case FrameType::kPing:
      if (h.flags & kFlagSYN) {
        sendFrame(FrameType::kPing, kFlagACK, 0, h.length, true);
      } else if (h.flags & kFlagACK) {
        uint64_t timer = 0;
        {
          base::MutexLock lock(mu);
          auto it = pings.find(h.length);
          if (it != pings.end() && !it->second.answered) {
            it->second.answered = true;
            it->second.answeredAt = SteadyClock::now();
            timer = it->second.timer;
            it->second.timer = 0;
          }
        }
        pingCv.NotifyAll();
        if (timer != 0) base::CancelTimer(timer);
      }
      return base::Ok();
    case FrameType::kGoAway:
      switch (static_cast<GoAwayCode>(h.length)) {
        case GoAwayCode::kNormal: {
          base::MutexLock lock(mu);
          remoteGoAway = true;
          return base::Ok();
        }
        case GoAwayCode::kProtocolError:
          return base::Fail("yamux: the peer reported a protocol error");
        case GoAwayCode::kInternalError:
          return base::Fail("yamux: the peer reported an internal error");
      }
      return base::Failf("yamux: unexpected go-away code {}", h.length);
  }
  return base::Fail(protocolError(fmt::format("invalid message type {}", h.type)));
}

base::Status SessionCore::incomingStream(uint32_t id, StreamPtr* out) {
  *out = nullptr;
  bool ours = id == 0 || (id % 2 == 1) == (role == Session::Role::kClient);
  if (ours) return base::Fail(protocolError(fmt::format("stream {} opened by the wrong side", id)));
  bool refuse = false;
  {
    base::MutexLock lock(mu);
    if (ended) return base::Ok();
    if (streams.count(id) != 0) {
      return base::Fail(protocolError(fmt::format("duplicate stream {}", id)));
    }
    if (localGoAway || backlog.size() >= cfg.acceptBacklog) {
      refuse = true;
    } else {
      auto st = std::make_shared<StreamState>(id);
      streams.emplace(id, st);
      backlog.push_back(st);
      *out = st;
    }
  }
  if (refuse) {
    sendFrame(FrameType::kWindowUpdate, kFlagRST, id, 0, false);
    return base::Ok();
  }
  acceptCv.NotifyOne();
  return base::Ok();
}

base::Status SessionCore::handleStreamFrame(const FrameHeader& h) {
  const bool isData = h.type == static_cast<uint8_t>(FrameType::kData);
  StreamPtr st;
  if (h.flags & kFlagSYN) {
    if (auto r = incomingStream(h.streamID, &st); !r) return r;
  } else {
    st = findStream(h.streamID);
  }
  if (!st) {
    // A stream that is gone (or was refused): its data is dropped.
    return isData ? discard(h.length) : base::Ok();
  }
  if (isData) {
    if (auto r = readData(st, h); !r) return r;
  } else if (!(h.flags & kFlagRST) && h.length > 0) {
    {
      base::MutexLock lock(st->mu);
      st->sendWindow += h.length;
    }
    st->cv.NotifyAll();
  }
  applyFlags(st, h.flags);
  return base::Ok();
}

base::Status SessionCore::readData(const StreamPtr& st, const FrameHeader& h) {
  if (h.length == 0) return base::Ok();
  bool drop = false, resetNow = false;
  {
    base::MutexLock lock(st->mu);
    if (h.length > st->recvWindow) {
      return base::Fail(protocolError(fmt::format("stream {} sent {} bytes into a window of {}",
                                                  st->id, h.length, st->recvWindow)));
    }
    drop = st->reset || st->remoteFin || st->userClosed;
    // The window shrinks only together with the buffer filling (below): a reader that frees
    // space while the payload is still on its way must not count those bytes twice and offer
    // the peer more than the window.
    if (drop) st->recvWindow -= h.length;
    // Data for a stream this side closed: like TCP, the stream is reset.
    resetNow = st->userClosed && !st->reset;
    if (resetNow) st->reset = true;
  }
  if (drop) {
    if (resetNow) {
      uint64_t timer = 0;
      {
        base::MutexLock lock(st->mu);
        timer = st->closeTimer;
        st->closeTimer = 0;
      }
      if (timer != 0) base::CancelTimer(timer);
      sendFrame(FrameType::kWindowUpdate, kFlagRST, st->id, 0, false);
      removeStream(st->id);
    }
    return discard(h.length);
  }
  if (auto r = ensure(h.length); !r) return r;
  {
    base::MutexLock lock(st->mu);
    st->recvWindow -= h.length;
    if (!st->reset && !st->userClosed) {
      if (st->bufStart > 0 && st->bufStart == st->buf.size()) {
        st->buf.clear();
        st->bufStart = 0;
      }
      st->buf.append(rbuf_.data() + rstart_, h.length);
    }
  }
  rstart_ += h.length;
  st->cv.NotifyAll();
  return base::Ok();
}

void SessionCore::applyFlags(const StreamPtr& st, uint16_t flags) {
  if (!(flags & (kFlagACK | kFlagFIN | kFlagRST))) return;
  std::vector<uint64_t> timers;
  bool remove = false;
  {
    base::MutexLock lock(st->mu);
    if ((flags & kFlagACK) && !st->acked) {
      st->acked = true;
      if (st->openTimer != 0) timers.push_back(st->openTimer);
      st->openTimer = 0;
    }
    if ((flags & kFlagFIN) && !st->remoteFin && !st->reset) {
      st->remoteFin = true;
      st->fireWatchLocked();
      if (st->localFin) remove = true;
    }
    if ((flags & kFlagRST) && !st->reset) {
      st->reset = true;
      st->fireWatchLocked();
      remove = true;
    }
    if (remove) {
      if (st->closeTimer != 0) timers.push_back(st->closeTimer);
      if (st->openTimer != 0) timers.push_back(st->openTimer);
      st->closeTimer = st->openTimer = 0;
    }
  }
  st->cv.NotifyAll();
  for (uint64_t t : timers) base::CancelTimer(t);
  if (remove) removeStream(st->id);
}

// ---- timers ----

base::Result<base::Duration> SessionCore::ping(bool wait) {
  uint32_t id;
  SteadyClock::time_point sent = SteadyClock::now();
  {
    base::MutexLock lock(mu);
    if (ended) return base::Fail(endErr.value_or(sessionShutdown()));
    id = nextPing++;
    std::weak_ptr<SessionCore> weak = shared_from_this();
    PendingPing p;
    p.sent = sent;
    p.timer = base::ScheduleAfter(cfg.connectionWriteTimeout, [weak, id] {
      if (auto s = weak.lock()) s->pingTimedOut(id);
    });
    pings[id] = p;
  }
  sendFrame(FrameType::kPing, kFlagSYN, 0, id, true);
  if (!wait) return base::Duration::zero();
  base::MutexLock lock(mu);
  for (;;) {
    auto it = pings.find(id);
    if (ended || it == pings.end() || it->second.answered) break;
    pingCv.Wait(mu);
  }
  auto it = pings.find(id);
  if (it == pings.end() || !it->second.answered) {
    return base::Fail(endErr.value_or(sessionShutdown()));
  }
  base::Duration rtt = it->second.answeredAt - it->second.sent;
  pings.erase(it);
  return rtt;
}

void SessionCore::keepAliveTick() {
  {
    base::MutexLock lock(mu);
    if (ended) return;
    // Answered keep-alive pings nobody waits for are forgotten.
    for (auto it = pings.begin(); it != pings.end();) {
      it = it->second.answered ? pings.erase(it) : std::next(it);
    }
    std::weak_ptr<SessionCore> weak = shared_from_this();
    keepAliveTimer = base::ScheduleAfter(cfg.keepAliveInterval, [weak] {
      if (auto s = weak.lock()) s->keepAliveTick();
    });
  }
  (void)ping(false);
}

void SessionCore::pingTimedOut(uint32_t pingID) {
  {
    base::MutexLock lock(mu);
    auto it = pings.find(pingID);
    if (it == pings.end() || it->second.answered) return;
    it->second.timer = 0;
  }
  terminate(base::Error("yamux: keepalive timeout", ErrorKind::kTimeout), std::nullopt);
}

StreamPtr SessionCore::findStream(uint32_t streamID) {
  base::MutexLock lock(mu);
  auto it = streams.find(streamID);
  return it == streams.end() ? nullptr : it->second;
}

void SessionCore::openTimedOut(uint32_t streamID) {
  StreamPtr st = findStream(streamID);
  if (!st) return;
  {
    base::MutexLock lock(st->mu);
    st->openTimer = 0;
    if (st->acked || st->reset) return;
  }
  terminate(base::Error(fmt::format("yamux: stream {} was not acknowledged in time", streamID),
                        ErrorKind::kTimeout),
            std::nullopt);
}

void SessionCore::closeTimedOut(uint32_t streamID) {
  StreamPtr st = findStream(streamID);
  if (!st) return;
  {
    base::MutexLock lock(st->mu);
    st->closeTimer = 0;
    if (st->reset || st->remoteFin) return;
    st->reset = true;
    st->cv.NotifyAll();
  }
  sendFrame(FrameType::kWindowUpdate, kFlagRST, streamID, 0, false);
  removeStream(streamID);
}

}  // namespace detail

// ---- Session ----

using detail::SessionCore;

Session::Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}

base::Result<std::unique_ptr<Session>> Session::Start(std::unique_ptr<httpx::Conn> conn, Role role,
                                                      Config config) {
  if (!conn) return base::Fail("yamux: no connection");
  if (config.acceptBacklog == 0) return base::Fail("yamux: invalid config: accept backlog is 0");
  if (config.maxStreamWindowSize < kInitialStreamWindow) {
    return base::Fail("yamux: invalid config: stream window below 256 KiB");
  }
  if (config.enableKeepAlive && config.keepAliveInterval <= base::Duration::zero()) {
    return base::Fail("yamux: invalid config: keep-alive interval must be positive");
  }
  if (config.connectionWriteTimeout <= base::Duration::zero()) {
    return base::Fail("yamux: invalid config: write time-out must be positive");
  }
  auto core = std::make_shared<SessionCore>(std::move(conn), role, config);
  try {
    core->start();
  } catch (const std::exception& e) {
    return base::Failf("yamux: cannot start the session: {}", e.what());
  }
  return std::unique_ptr<Session>(new Session(std::move(core)));
}

Session::~Session() { Close(); }

base::Result<std::unique_ptr<Stream>> Session::Accept() {
  detail::StreamPtr st;
  {
    base::MutexLock lock(core_->mu);
    while (!core_->ended && core_->backlog.empty()) core_->acceptCv.Wait(core_->mu);
    if (core_->ended) return base::Fail(detail::sessionShutdown());
    st = std::move(core_->backlog.front());
    core_->backlog.pop_front();
  }
  const uint32_t extra = core_->cfg.maxStreamWindowSize - kInitialStreamWindow;
  {
    base::MutexLock lock(st->mu);
    st->recvWindow += extra;
  }
  core_->sendFrame(FrameType::kWindowUpdate, kFlagACK, st->id, extra, false);
  return std::unique_ptr<Stream>(new Stream(core_, std::move(st)));
}

base::Result<std::unique_ptr<Stream>> Session::Open() {
  detail::StreamPtr st;
  {
    base::MutexLock lock(core_->mu);
    if (core_->ended) return base::Fail(core_->endErr.value_or(detail::sessionShutdown()));
    if (core_->remoteGoAway) return base::Fail("yamux: the peer accepts no more streams");
    if (core_->nextID >= UINT32_MAX - 1) return base::Fail("yamux: stream ids exhausted");
    const uint32_t id = core_->nextID;
    core_->nextID += 2;
    st = std::make_shared<detail::StreamState>(id, core_->cfg.maxStreamWindowSize, false);
    core_->streams.emplace(id, st);
  }
  core_->sendFrame(FrameType::kWindowUpdate, kFlagSYN, st->id,
                   core_->cfg.maxStreamWindowSize - kInitialStreamWindow, false);
  if (core_->cfg.streamOpenTimeout > base::Duration::zero()) {
    std::weak_ptr<SessionCore> weak = core_;
    uint32_t id = st->id;
    base::MutexLock lock(st->mu);
    if (!st->acked && !st->reset && !st->dead) {
      st->openTimer = base::ScheduleAfter(core_->cfg.streamOpenTimeout, [weak, id] {
        if (auto s = weak.lock()) s->openTimedOut(id);
      });
    }
  }
  return std::unique_ptr<Stream>(new Stream(core_, std::move(st)));
}

base::Result<base::Duration> Session::Ping() { return core_->ping(true); }

void Session::GoAway() {
  {
    base::MutexLock lock(core_->mu);
    if (core_->localGoAway || core_->ended) return;
    core_->localGoAway = true;
  }
  core_->sendFrame(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::kNormal), true);
}

void Session::Close() {
  base::MutexLock lock(closeMu_);
  core_->terminate(std::nullopt, GoAwayCode::kNormal);
  for (std::thread* t : {&core_->reader, &core_->writer}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

bool Session::IsClosed() const {
  base::MutexLock lock(core_->mu);
  return core_->ended;
}

bool Session::WaitClosed(base::Duration timeout) const {
  const auto until = base::DeadlineAfter(timeout);
  base::MutexLock lock(core_->mu);
  while (!core_->ended && core_->endedCv.WaitUntil(core_->mu, until)) {
  }
  return core_->ended;
}

std::optional<base::Error> Session::Err() const { return core_->endError(); }

size_t Session::NumStreams() const {
  base::MutexLock lock(core_->mu);
  return core_->streams.size();
}

std::string Session::RemoteAddr() const { return core_->remoteAddr; }
std::string Session::LocalAddr() const { return core_->localAddr; }

}  // namespace quorvane::yamux
