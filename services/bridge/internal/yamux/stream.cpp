#include <algorithm>
#include <cstring>

#include "base/timer.h"
#include "yamux/core.h"
#include "yamux/session.h"

namespace quorvane::yamux {

using detail::SteadyClock;
using detail::OutFrame;
using detail::OutFramePtr;

Stream::Stream(std::shared_ptr<detail::SessionCore> core,
               std::shared_ptr<detail::StreamState> state)
    : core_(std::move(core)), st_(std::move(state)) {}

Stream::~Stream() {
  StopWatchClose();
  Close();
}

uint32_t Stream::ID() const { return st_->id; }
std::string Stream::RemoteAddr() const { return core_->remoteAddr; }
std::string Stream::LocalAddr() const { return core_->localAddr; }

base::Result<size_t> Stream::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  auto& st = *st_;
  uint32_t credit = 0;
  size_t got = 0;
  {
    base::MutexLock lock(st.mu);
    for (;;) {
      if (st.userClosed) return base::Fail(detail::streamClosed());
      if (st.bufferedLocked() > 0) break;
      if (st.reset) return base::Fail(detail::streamReset());
      if (st.remoteFin) return size_t{0};
      if (st.dead) return base::Fail(detail::sessionShutdown());
      const SteadyClock::time_point deadline = st.readDeadline;
      if (deadline == SteadyClock::time_point::max()) {
        st.cv.Wait(st.mu);
      } else if (SteadyClock::now() >= deadline) {
        return base::Fail(detail::ioTimeout());
      } else {
        st.cv.WaitUntil(st.mu, deadline);
      }
    }
    got = std::min(n, st.bufferedLocked());
    std::memcpy(buf, st.buf.data() + st.bufStart, got);
    st.bufStart += got;
    if (st.bufStart == st.buf.size()) {
      st.buf.clear();
      st.bufStart = 0;
    } else if (st.bufStart > st.buf.size() / 2 && st.bufStart > 64 * 1024) {
      st.buf.erase(0, st.bufStart);
      st.bufStart = 0;
    }
    // Offer the peer its window back once half of it is free again.
    if (!st.remoteFin && !st.reset) {
      const int64_t max = core_->cfg.maxStreamWindowSize;
      const int64_t delta =
          max - static_cast<int64_t>(st.bufferedLocked()) - static_cast<int64_t>(st.recvWindow);
      if (delta >= max / 2) {
        credit = static_cast<uint32_t>(delta);
        st.recvWindow += credit;
      }
    }
  }
  if (credit > 0) core_->sendFrame(FrameType::kWindowUpdate, 0, st.id, credit, true);
  return got;
}

base::Status Stream::Write(std::string_view data) {
  auto& st = *st_;
  base::MutexLock writeLock(st.writeMu);
  while (!data.empty()) {
    size_t n = 0;
    SteadyClock::time_point deadline;
    {
      base::MutexLock lock(st.mu);
      for (;;) {
        if (st.userClosed || st.localFin) return base::Fail(detail::streamClosed());
        if (st.reset) return base::Fail(detail::streamReset());
        if (st.dead) return base::Fail(detail::sessionShutdown());
        if (st.sendWindow > 0) break;
        deadline = st.writeDeadline;
        if (deadline == SteadyClock::time_point::max()) {
          st.cv.Wait(st.mu);
        } else if (SteadyClock::now() >= deadline) {
          return base::Fail(detail::ioTimeout());
        } else {
          st.cv.WaitUntil(st.mu, deadline);
        }
      }
      n = static_cast<size_t>(std::min<uint64_t>(data.size(), st.sendWindow));
      st.sendWindow -= n;
      deadline = st.writeDeadline;
    }
    if (n <= detail::kSmallWrite) {
      // Small: copied and queued, unless the send buffer is full.
      auto f = std::make_shared<OutFrame>();
      f->owned.assign(data.data(), n);
      f->data = f->owned.data();
      f->len = n;
      EncodeHeader({kProtoVersion, static_cast<uint8_t>(FrameType::kData), 0, st.id,
                    static_cast<uint32_t>(n)},
                   f->hdr);
      std::vector<OutFramePtr> one{f};
      if (core_->sendBuffered(one, n)) {
        data.remove_prefix(n);
        continue;
      }
      f->owned.clear();
      f->data = nullptr;
    }
    std::vector<OutFramePtr> frames;
    for (size_t off = 0; off < n; off += detail::kMaxDataFrame) {
      auto f = std::make_shared<OutFrame>();
      f->data = data.data() + off;
      f->len = std::min(detail::kMaxDataFrame, n - off);
      EncodeHeader({kProtoVersion, static_cast<uint8_t>(FrameType::kData), 0, st.id,
                    static_cast<uint32_t>(f->len)},
                   f->hdr);
      frames.push_back(std::move(f));
    }
    size_t returned = 0;
    base::Status sent = core_->sendAndWait(frames, deadline, &returned);
    if (returned > 0) {
      base::MutexLock lock(st.mu);
      st.sendWindow += returned;
    }
    if (!sent) return sent;
    data.remove_prefix(n);
  }
  return base::Ok();
}

void Stream::SetReadDeadline(SteadyClock::time_point deadline) {
  {
    base::MutexLock lock(st_->mu);
    st_->readDeadline = deadline;
  }
  st_->cv.NotifyAll();
}

void Stream::SetWriteDeadline(SteadyClock::time_point deadline) {
  {
    base::MutexLock lock(st_->mu);
    st_->writeDeadline = deadline;
  }
  st_->cv.NotifyAll();
}

void Stream::Close() {
  auto& st = *st_;
  bool sendRST = false, sendFIN = false, remove = false;
  uint64_t staleTimer = 0;
  {
    base::MutexLock lock(st.mu);
    if (st.userClosed) return;
    st.userClosed = true;
    const bool unread = st.bufferedLocked() > 0;
    st.buf.clear();
    st.bufStart = 0;
    if (!st.reset && !st.dead) {
      if (unread && !st.remoteFin) {
        // Like a TCP socket closed with unread data: the peer learns its data was not taken.
        st.reset = true;
        sendRST = true;
        remove = true;
      } else if (!st.localFin) {
        st.localFin = true;
        sendFIN = true;
        remove = st.remoteFin;
      }
    }
    if (remove) {
      staleTimer = st.openTimer;
      st.openTimer = 0;
    } else if (sendFIN && core_->cfg.streamCloseTimeout > base::Duration::zero()) {
      std::weak_ptr<detail::SessionCore> weak = core_;
      const uint32_t id = st.id;
      st.closeTimer = base::ScheduleAfter(core_->cfg.streamCloseTimeout, [weak, id] {
        if (auto s = weak.lock()) s->closeTimedOut(id);
      });
    }
  }
  st.cv.NotifyAll();
  if (sendRST) core_->sendFrame(FrameType::kWindowUpdate, kFlagRST, st.id, 0, false);
  if (sendFIN) core_->sendFrame(FrameType::kWindowUpdate, kFlagFIN, st.id, 0, false);
  if (staleTimer != 0) base::CancelTimer(staleTimer);
  if (remove) core_->removeStream(st.id);
}

void Stream::WatchClose(std::function<void()> fn) {
  uint64_t old = 0;
  {
    base::MutexLock lock(st_->mu);
    old = st_->watchTimer;
    st_->watchTimer = 0;
    st_->watchFn = std::move(fn);
    if (st_->remoteFin || st_->reset || st_->dead) st_->fireWatchLocked();
  }
  if (old != 0) base::CancelTimer(old);
}

void Stream::StopWatchClose() {
  uint64_t timer = 0;
  {
    base::MutexLock lock(st_->mu);
    st_->watchFn = nullptr;
    timer = st_->watchTimer;
    st_->watchTimer = 0;
  }
  if (timer != 0) base::CancelTimer(timer);
}

}  // namespace quorvane::yamux
