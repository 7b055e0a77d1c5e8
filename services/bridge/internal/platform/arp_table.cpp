#include "platform/arp_table.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

namespace quorvane::platform {
namespace {

// Far above any real table (the kernel keeps a few thousand neighbours at most).
constexpr size_t kMaxTable = size_t{4} << 20;

}  // namespace

base::Result<std::string> ReadARPTable(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Failf("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Failf("{}: not a file", path);
  }
  // The kernel's file reports a size of 0: read to its end.
  std::string out;
  char buf[16384];
  bool full = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::Failf("read {}: {}", path, std::strerror(err));
    }
    if (n == 0) break;
    const size_t room = kMaxTable - out.size();
    out.append(buf, std::min(room, static_cast<size_t>(n)));
    if (out.size() >= kMaxTable) {
      full = true;
      break;
    }
  }
  ::close(fd);
  if (full) out.erase(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  return out;
}

}  // namespace quorvane::platform
