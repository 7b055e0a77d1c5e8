#include "platform/open_beneath.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorvane::platform {
namespace {

int failWith(int err) {
  errno = err;
  return -1;
}

// A path that holds a NUL cannot be passed to the kernel as written.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

int OpenBeneathByWalk(int dirFd, std::string_view relative, int flags) {
  if (hasNul(relative)) return failWith(EINVAL);
  if (!relative.empty() && relative.front() == '/') return failWith(EXDEV);
  flags |= O_CLOEXEC;

  // Split into elements; empty elements and "." are skipped, ".." is refused outright.
  std::vector<std::string> elements;
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t slash = relative.find('/', pos);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view el = relative.substr(pos, slash - pos);
    pos = slash + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") return failWith(EXDEV);
    elements.emplace_back(el);
  }
  const size_t count = elements.size();
  if (count == 0) {
    // The folder itself.
    return ::openat(dirFd, ".", flags | O_NOFOLLOW);
  }

  int cur = dirFd;
  for (size_t i = 0; i + 1 < count; ++i) {
    struct stat st{};
    if (::fstatat(cur, elements[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (cur != dirFd) ::close(cur);
      return failWith(err);
    }
    if (S_ISLNK(st.st_mode)) {
      if (cur != dirFd) ::close(cur);
      return failWith(EXDEV);
    }
    const int next =
        ::openat(cur, elements[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    if (cur != dirFd) ::close(cur);
    if (next < 0) {
      // A link swapped in after the check shows as ELOOP or ENOTDIR.
      return failWith(err == ELOOP ? EXDEV : err);
    }
    cur = next;
  }

  const std::string& last = elements[count - 1];
  struct stat st{};
  int fd = -1;
  int err = 0;
  if (::fstatat(cur, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
  } else if (S_ISLNK(st.st_mode)) {
    err = EXDEV;
  } else {
    fd = ::openat(cur, last.c_str(), flags | O_NOFOLLOW);
    if (fd < 0) err = errno == ELOOP ? EXDEV : errno;
  }
  if (cur != dirFd) ::close(cur);
  if (fd < 0) return failWith(err);
  return fd;
}

int OpenBeneath(int dirFd, std::string_view relative, int flags) {
  if (hasNul(relative)) return failWith(EINVAL);
  // Built whole rather than assigned ".": g++ 12 misreads the assignment of a literal to a
  // string of unknown length as an overlapping copy of any size (-Wrestrict).
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    // No openat2 (old kernel) or a sandbox that forbids it: the walk gives the same guarantee.
    if (errno == ENOSYS || errno == EPERM) return OpenBeneathByWalk(dirFd, relative, flags);
    // A magic link (/proc/self/fd/...) or a loop of links: refused like a link that leaves.
    if (errno == ELOOP) return failWith(EXDEV);
    return -1;
  }
}

int RemoveBeneath(int dirFd, std::string_view relative) {
  if (hasNul(relative)) return failWith(EINVAL);
  if (!relative.empty() && relative.front() == '/') return failWith(EXDEV);
  // The last element is removed from the folder that holds it. Trailing slashes name a folder:
  // then only a folder is removed, never a link to one.
  std::string_view path = relative;
  const bool folderOnly = !path.empty() && path.back() == '/';
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view parent =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  const std::string last(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (last.empty() || last == "." || last == "..") return failWith(EINVAL);

  const int parentFd = OpenBeneath(dirFd, parent, O_RDONLY | O_DIRECTORY);
  if (parentFd < 0) return -1;
  int rc = ::unlinkat(parentFd, last.c_str(), folderOnly ? AT_REMOVEDIR : 0);
  // unlinkat names a folder's refusal EISDIR; POSIX also allows EPERM for it.
  if (rc != 0 && !folderOnly && (errno == EISDIR || errno == EPERM)) {
    const int first = errno;
    struct stat st{};
    if (::fstatat(parentFd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      rc = ::unlinkat(parentFd, last.c_str(), AT_REMOVEDIR);
    } else {
      errno = first;
    }
  }
  const int err = errno;
  ::close(parentFd);
  if (rc != 0) return failWith(err);
  return 0;
}

}  // namespace quorvane::platform
