#include "procutil/pipe_state.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/core.h>

namespace quorvane::procutil {

base::Result<std::shared_ptr<PipeEnd>> PipeEnd::Make(int fd) {
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    close(fd);
    return base::Failf("pipe: {}", std::strerror(e));
  }
  // Our end never blocks inside read or write: poll decides when to go on, so Close can
  // always release a waiting thread.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int e = errno;
    close(fd);
    close(wake[0]);
    close(wake[1]);
    return base::Failf("pipe: {}", std::strerror(e));
  }
  return std::shared_ptr<PipeEnd>(new PipeEnd(fd, wake[0], wake[1]));
}

PipeEnd::PipeEnd(int fd, int wakeR, int wakeW) : fd_(fd), wakeR_(wakeR), wakeW_(wakeW) {}

PipeEnd::~PipeEnd() {
  base::MutexLock lock(mu_);
  closeFdsLocked();
}

void PipeEnd::closeFdsLocked() {
  for (int* fd : {&fd_, &wakeR_, &wakeW_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::optional<int> PipeEnd::enter() {
  base::MutexLock lock(mu_);
  if (closed_) return std::nullopt;
  ++active_;
  return fd_;
}

void PipeEnd::leave(bool sawEnd, size_t bytes) {
  bool report = false;
  {
    base::MutexLock lock(mu_);
    --active_;
    read_ += bytes;
    if (sawEnd && !ended_) ended_ = true;
    if (closed_ && active_ == 0) closeFdsLocked();
    if (ended_ && !endReported_) report = endReported_ = true;
  }
  if (report && onEnd_) onEnd_();
}

bool PipeEnd::Ended() const {
  base::MutexLock lock(mu_);
  return ended_ || closed_;
}

void PipeEnd::NoteWriterGone() {
  base::MutexLock lock(mu_);
  if (closed_ || ended_ || owed_) return;
  int pending = 0;
  if (ioctl(fd_, FIONREAD, &pending) != 0 || pending < 0) pending = 0;
  owed_ = read_ + static_cast<uint64_t>(pending);
}

bool PipeEnd::Drained() const {
  base::MutexLock lock(mu_);
  return ended_ || closed_ || !owed_ || read_ >= *owed_;
}

void PipeEnd::Close() { closeWith(false); }

void PipeEnd::CloseAsEnd() { closeWith(true); }

base::Result<size_t> PipeEnd::closedRead() const {
  {
    base::MutexLock lock(mu_);
    if (closedAsEnd_) return size_t{0};
  }
  return base::Fail("read |0: file already closed", base::ErrorKind::kClosed);
}

void PipeEnd::closeWith(bool asEnd) {
  bool report = false;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    closedAsEnd_ = asEnd;
    if (active_ == 0) {
      closeFdsLocked();
    } else {
      // Releases the thread waiting in poll; it closes the descriptors when it leaves.
      [[maybe_unused]] ssize_t n = write(wakeW_, "x", 1);
    }
    if (!endReported_) report = endReported_ = true;
  }
  if (report && onEnd_) onEnd_();
}

base::Result<bool> PipeEnd::waitReady(short events) {
  // fd_ and wakeR_ stay open while this call is counted in active_, so reading them unlocked
  // is safe.
  int fd, wake;
  {
    base::MutexLock lock(mu_);
    fd = fd_;
    wake = wakeR_;
  }
  for (;;) {
    struct pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int rc = poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Failf("poll: {}", std::strerror(errno));
    }
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

base::Result<size_t> PipeEnd::Read(char* buf, size_t len) {
  const std::optional<int> fd = enter();
  if (!fd) return closedRead();
  // The descriptor does not block: a busy stream is read without a wait per read, and only an
  // empty pipe waits (for data, or for Close).
  bool wait = false;
  for (;;) {
    if (wait) {
      auto ready = waitReady(POLLIN);
      if (!ready || !*ready) {
        leave(false);
        if (!ready) return base::Fail(ready.error());
        return closedRead();
      }
    }
    ssize_t n = read(*fd, buf, len);
    wait = n < 0 && errno == EAGAIN;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      int e = errno;
      leave(true);
      return base::Failf("read |0: {}", std::strerror(e));
    }
    leave(n == 0, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
}

base::Status PipeEnd::Write(std::string_view data) {
  base::MutexLock wlock(writeMu_);
  const std::optional<int> fd = enter();
  if (!fd) return base::Fail("write |1: file already closed", base::ErrorKind::kClosed);
  while (!data.empty()) {
    auto ready = waitReady(POLLOUT);
    if (!ready || !*ready) {
      leave(false);
      if (!ready) return base::Fail(ready.error());
      return base::Fail("write |1: file already closed", base::ErrorKind::kClosed);
    }
    ssize_t n = write(*fd, data.data(), data.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      int e = errno;
      leave(true);
      return base::Failf("write |1: {}", e == EPIPE ? "broken pipe" : std::strerror(e));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  leave(false);
  return base::Ok();
}

PipeReader::PipeReader(std::shared_ptr<State> state) : state_(std::move(state)) {}

base::Result<size_t> PipeReader::Read(char* buf, size_t len) {
  {
    base::MutexLock lock(state_->end->lineMu);
    if (!state_->end->lineBuf.empty()) {
      size_t n = std::min(len, state_->end->lineBuf.size());
      std::memcpy(buf, state_->end->lineBuf.data(), n);
      state_->end->lineBuf.erase(0, n);
      return n;
    }
  }
  return state_->end->Read(buf, len);
}

base::Result<std::optional<std::string>> PipeReader::ReadLine(size_t maxLine) {
  PipeEnd& end = *state_->end;
  base::MutexLock lock(end.lineMu);
  char chunk[8192];
  size_t scanned = 0;
  for (;;) {
    size_t nl = end.lineBuf.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = end.lineBuf.substr(0, nl);
      end.lineBuf.erase(0, nl + 1);
      return std::optional<std::string>(std::move(line));
    }
    scanned = end.lineBuf.size();
    if (scanned > maxLine) {
      return base::Fail(fmt::format("line longer than {} bytes", maxLine),
                        base::ErrorKind::kTooLarge);
    }
    auto n = end.Read(chunk, sizeof chunk);
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      if (end.lineBuf.empty()) return std::optional<std::string>();
      std::string last = std::move(end.lineBuf);
      end.lineBuf.clear();
      return std::optional<std::string>(std::move(last));
    }
    end.lineBuf.append(chunk, *n);
  }
}

void PipeReader::Close() { state_->end->Close(); }

PipeWriter::PipeWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
base::Status PipeWriter::Write(std::string_view data) { return state_->end->Write(data); }
void PipeWriter::Close() { state_->end->Close(); }

}  // namespace quorvane::procutil
