#include "base/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/time.h"

namespace quorvane::base {
namespace {

Error Sys(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Sys("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

int CloseFd(int fd) {
  // Linux releases the descriptor even when close reports EINTR: never retry.
  return ::close(fd) == 0 ? 0 : errno;
}

std::string DirName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

namespace {
Status makeDirs(const std::string& path, mode_t mode, bool forceLast) {
  if (path.empty()) return Fail("mkdir: empty path");
  size_t pos = 0;
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    if (next == 0) {  // leading "/"
      pos = 1;
      continue;
    }
    if (next > pos) {
      const std::string prefix = path.substr(0, next);
      if (::mkdir(prefix.c_str(), mode) == 0) {
        // Created by us: force the mode against the umask.
        if (::chmod(prefix.c_str(), mode) != 0) return Fail(Sys("chmod", prefix, errno));
      } else {
        const int err = errno;
        struct stat st{};
        if (::stat(prefix.c_str(), &st) != 0) return Fail(Sys("mkdir", prefix, err));
        if (!S_ISDIR(st.st_mode)) return Fail(Sys("mkdir", prefix, ENOTDIR));
      }
    }
    pos = next + 1;
  }
  if (forceLast && ::chmod(path.c_str(), mode) != 0) return Fail(Sys("chmod", path, errno));
  return Ok();
}
}  // namespace

Status MakeDirs(const std::string& path, mode_t mode) { return makeDirs(path, mode, true); }

Status MakeMissingDirs(const std::string& path, mode_t mode) {
  return makeDirs(path, mode, false);
}

namespace {

// Reads the open `fd` to its end, `limit` bytes at most (kTooLarge past them); closes it.
Result<std::string> readToEnd(int fd, const std::string& path, size_t limit) {
  auto tooLarge = [&] {
    CloseFd(fd);
    return Fail(Error(fmt::format("{} is larger than {} bytes", path, limit), ErrorKind::kTooLarge));
  };
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > limit) return tooLarge();
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    // One byte past the limit tells a file that grew past it from one that ends there.
    const size_t want = std::min(sizeof buf, limit - out.size() + 1);
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      CloseFd(fd);
      return Fail(Sys("read", path, err));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > limit - out.size()) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
  CloseFd(fd);
  return out;
}

Error openError(const std::string& path, int err) {
  return Error(fmt::format("open {}: {}", path, std::strerror(err)),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

}  // namespace

namespace {

// Opens `path` without blocking (a FIFO with no writer would hold the open or the first read
// forever) and gives its descriptor only when it is a regular file.
Result<int> openRegular(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP && (flags & O_NOFOLLOW)) {
      return Fail(Error(fmt::format("{} is a symbolic link, not a file", path), ErrorKind::kNotAFile));
    }
    return Fail(openError(path, err));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    CloseFd(fd);
    return Fail(Sys("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    CloseFd(fd);
    const char* kind = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                                              : "a device or socket";
    return Fail(Error(fmt::format("{} is {}, not a regular file", path, kind), ErrorKind::kNotAFile));
  }
  return fd;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  auto fd = openRegular(path, 0);
  if (!fd) return Fail(fd.error());
  return readToEnd(*fd, path, limit);
}

Result<std::string> ReadDataFile(const std::string& path, size_t limit) {
  auto fd = openRegular(path, O_NOFOLLOW);
  if (!fd) return Fail(fd.error());
  return readToEnd(*fd, path, limit);
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path, bool followLinks) {
  struct stat st{};
  const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

namespace {

// What TemporaryPath puts between a file's name and the writer's pid.
constexpr std::string_view kTempInfix = ".tmp.";
// The fixed temporary name of earlier versions: "<name>.tmp".
constexpr std::string_view kOldTempSuffix = ".tmp";

bool allDigits(std::string_view s) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The writer's pid of a temporary name "<name>.tmp.<pid>.<n>"; 0 for any other name.
pid_t temporaryWriter(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || !allDigits(name.substr(dot + 1))) return 0;
  const std::string_view head = name.substr(0, dot);
  const size_t infix = head.rfind(kTempInfix);
  if (infix == std::string_view::npos || infix == 0) return 0;
  const std::string_view pid = head.substr(infix + kTempInfix.size());
  if (!allDigits(pid)) return 0;
  long long v = 0;
  std::from_chars(pid.data(), pid.data() + pid.size(), v);
  if (v <= 0 || v > INT32_MAX) return 0;
  return static_cast<pid_t>(v);
}

// Whether some process runs under `pid` now (one of another user counts as well).
bool pidRuns(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Whether `name` is a temporary file that no running writer can still be filling.
bool leftOver(std::string_view name) {
  if (name.size() > kOldTempSuffix.size() && name.ends_with(kOldTempSuffix)) return true;
  const pid_t pid = temporaryWriter(name);
  return pid != 0 && pid != ::getpid() && !pidRuns(pid);
}

// Removes what earlier saves of `path` that ended in the middle (a kill) left beside it: the
// temporary files "<name>.tmp.<pid>.<n>" of writers that no longer run. Files outside the data
// folder (the autostart entry, an agent's profile, the tray icon, downloads) have no start-up
// sweep of their own folder; this is it, at their next save.
void removeOwnLeftovers(const std::string& path) {
  const std::string dir = DirName(path);
  const std::string prefix = BaseName(path) + std::string(kTempInfix);
  if (prefix.size() == kTempInfix.size()) return;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(dfd), ::closedir);
  if (!d) {
    CloseFd(dfd);
    return;
  }
  while (const struct dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    // Only this file's own: "<name>.tmp.<pid>.<n>", whatever else the folder holds.
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos || !allDigits(rest.substr(0, dot)) ||
        !allDigits(rest.substr(dot + 1))) {
      continue;
    }
    const pid_t pid = temporaryWriter(name);
    if (pid == 0 || pid == ::getpid() || pidRuns(pid)) continue;
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(dfd, e->d_name, 0);
  }
}

}  // namespace

std::string TemporaryPath(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  return path + std::string(kTempInfix) + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

int RemoveLeftoverTemporaries(const std::string& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(dfd), ::closedir);
  if (!d) {
    CloseFd(dfd);
    return 0;
  }
  int removed = 0;
  while (const struct dirent* e = ::readdir(d.get())) {
    if (!leftOver(e->d_name)) continue;
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  return removed;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  removeOwnLeftovers(path);
  // A name of its own per write: two processes replacing the same file (a maintenance command
  // beside the running bridge) never write into one temporary file.
  const std::string tmp = TemporaryPath(path);
  const int fd =
      ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(Sys("open", tmp, errno));
  auto failWith = [&](Error e, bool open) -> Status {
    if (open) CloseFd(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return failWith(Sys("chmod", tmp, errno), true);
  if (auto st = WriteAll(fd, data, tmp); !st) return failWith(st.error(), true);
  if (::fsync(fd) != 0) return failWith(Sys("fsync", tmp, errno), true);
  if (int err = CloseFd(fd); err != 0) return failWith(Sys("close", tmp, err), false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return failWith(Sys("rename", tmp, errno), false);
  }
  // Make the rename durable. Some file systems cannot sync a directory (EINVAL): not an error.
  const std::string dir = DirName(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(Sys("open", dir, errno));
  const int syncErr = ::fsync(dfd) == 0 ? 0 : errno;
  CloseFd(dfd);
  if (syncErr != 0 && syncErr != EINVAL && syncErr != ENOTSUP) {
    return Fail(Sys("fsync", dir, syncErr));
  }
  return Ok();
}

Status WriteFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Sys("open", path, errno));
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    CloseFd(fd);
    return Fail(Sys("chmod", path, err));
  }
  if (auto st = WriteAll(fd, data, path); !st) {
    CloseFd(fd);
    return st;
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    CloseFd(fd);
    return Fail(Sys("fsync", path, err));
  }
  if (int err = CloseFd(fd); err != 0) return Fail(Sys("close", path, err));
  return Ok();
}

Status AppendFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  // Never waits on a FIFO planted under the name: it is refused below, as anything not a file.
  const int fd = ::open(path.c_str(),
                        O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) return Fail(Sys("open", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    CloseFd(fd);
    return Fail(Sys("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    CloseFd(fd);
    return Fail(Error(fmt::format("open {}: not a regular file", path)));
  }
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    CloseFd(fd);
    return Fail(Sys("chmod", path, err));
  }
  Status written = WriteAll(fd, data, path);
  if (written && ::fsync(fd) != 0) written = Fail(Sys("fsync", path, errno));
  if (!written && ::ftruncate(fd, st.st_size) != 0) {
    const int err = errno;
    CloseFd(fd);
    return Fail(Error(fmt::format("{}; the file may end in part of the write (truncate: {})",
                                  written.error().Message(), std::strerror(err))));
  }
  if (int err = CloseFd(fd); err != 0 && written) return Fail(Sys("close", path, err));
  return written;
}

Result<std::string> MoveAside(const std::string& path) {
  const TimePoint now = Now();
  const int64_t ns = UnixNanos(now);
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  const std::string base =
      fmt::format("{}.corrupt-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:03d}Z", path,
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  rem / 1'000'000);
  std::string target = base;
  struct stat st{};
  for (int n = 1; ::lstat(target.c_str(), &st) == 0; ++n) {
    if (n > 10000) return Fail(fmt::format("rename {}: no free name", path));
    target = fmt::format("{}-{}", base, n);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) return Fail(Sys("rename", path, errno));
  return target;
}

std::string BaseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "";
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

}  // namespace quorvane::base
