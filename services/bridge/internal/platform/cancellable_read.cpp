#include "platform/cancellable_read.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quorvane::platform {

base::Result<std::unique_ptr<CancellableReader>> CancellableReader::Open(int fd,
                                                                         base::ContextPtr ctx) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::Fail(base::Error(std::string("eventfd: ") + std::strerror(errno)));
  return std::make_unique<CancellableReader>(Private{}, fd, wake, std::move(ctx));
}

CancellableReader::CancellableReader(Private, int fd, int wakeFd, base::ContextPtr ctx)
    : fd_(fd), wakeFd_(wakeFd), ctx_(std::move(ctx)) {
  onDone_ = ctx_->OnDone([wake = wakeFd_] {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
}

CancellableReader::~CancellableReader() {
  // After RemoveOnDone the callback neither runs nor will run: the descriptor may go.
  if (onDone_ != 0) ctx_->RemoveOnDone(onDone_);
  ::close(wakeFd_);
}

base::Result<size_t> CancellableReader::Read(char* buf, size_t size) {
  for (;;) {
    if (auto err = ctx_->Err()) return base::Fail(*err);
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error(std::string("poll: ") + std::strerror(errno)));
    }
    if (fds[1].revents != 0) continue;  // the context ended: reported at the top
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(fd_, buf, size);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(base::Error(std::string("read: ") + std::strerror(errno)));
    }
    return static_cast<size_t>(got);
  }
}

}  // namespace quorvane::platform
