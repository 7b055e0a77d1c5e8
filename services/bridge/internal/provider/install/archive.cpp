#include "provider/install/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/files.h"
#include "provider/install/texts.h"

namespace quorvane::provider {
namespace {

// libarchive reads the archive in blocks of this size: large reads keep the decompressors fed
// and the system calls few.
constexpr size_t kReadBlock = 1 << 20;

// Bounds of what one archive may unpack to, so that a hostile download whose checksum list
// came from the same place cannot fill the disk. The largest runtime (Node.js, about 200 MB
// from a 30 MB archive) stays far below each.
constexpr int64_t kMaxUnpackedBytes = int64_t{4} << 30;
// Unpacked size per archive byte; official archives stay below 10.
constexpr int64_t kMaxUnpackRatio = 100;
// Every archive may unpack this much whatever its ratio: a small archive of text compresses
// well.
constexpr int64_t kUnpackRatioFloorBytes = int64_t{64} << 20;

// What an archive of `archiveBytes` may unpack to.
int64_t unpackAllowance(int64_t archiveBytes) {
  const int64_t byRatio = archiveBytes > kMaxUnpackedBytes / kMaxUnpackRatio
                              ? kMaxUnpackedBytes
                              : archiveBytes * kMaxUnpackRatio;
  return std::min(kMaxUnpackedBytes, std::max(kUnpackRatioFloorBytes, byRatio));
}

std::string megabytes(int64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1 << 20));
}

std::string withSlashes(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// "/x", "//host/share" (after backslashes became slashes), "C:/x" and "C:x".
bool rootedOrDrive(std::string_view s) {
  if (!s.empty() && s.front() == '/') return true;
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// Appends the elements of the slash-separated `path` to `parts`, resolving "." and "..";
// gives how many ".." climbed above the elements already in `parts` (0 for a path that stays).
int appendCleaned(std::string_view path, std::vector<std::string>& parts) {
  int climbs = 0;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view el = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (parts.empty()) {
        ++climbs;
      } else {
        parts.pop_back();
      }
      continue;
    }
    parts.emplace_back(el);
  }
  return climbs;
}

std::string joinParts(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// The cleaned elements of an entry name (empty for an entry to skip); `shown` is the name the
// refusal quotes.
base::Result<std::vector<std::string>> entryParts(std::string_view name, std::string_view shown) {
  const std::string s = withSlashes(name);
  std::vector<std::string> parts;
  if (rootedOrDrive(s) || appendCleaned(s, parts) > 0 ||
      (!parts.empty() && rootedOrDrive(parts.front()))) {
    return base::Failf("unsafe archive entry path: {}", shown);
  }
  return parts;
}

base::Error escapes(std::string_view shown) {
  return base::Error(fmt::format("archive path escapes target: {}", shown));
}

base::Error sysError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// libarchive's text for the last failure, never empty.
std::string archiveMessage(struct archive* a) {
  const char* msg = archive_error_string(a);
  if (msg != nullptr && *msg != '\0') return msg;
  const int err = archive_errno(a);
  return err != 0 ? std::strerror(err) : "archive read failed";
}

// Writes entries beneath the target folder's descriptor, never through a link: each folder on
// an entry's path is opened with O_NOFOLLOW (made 0755 where missing), and so is the file.
// The folder of the previous entry stays open, since archives list a folder's files together.
class TreeWriter {
 public:
  TreeWriter(int rootFd, std::string target, int64_t archiveBytes)
      : rootFd_(rootFd),
        target_(std::move(target)),
        archiveBytes_(archiveBytes),
        allowance_(unpackAllowance(archiveBytes)) {}
  ~TreeWriter() {
    if (cachedFd_ >= 0) ::close(cachedFd_);
  }
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;

  base::Status Dir(const std::vector<std::string>& parts, std::string_view shown) {
    auto fd = openDirs(parts, parts.size(), shown);
    if (!fd) return base::Fail(fd.error());
    return base::Ok();
  }

  base::Status File(struct archive* a, struct archive_entry* e,
                    const std::vector<std::string>& parts, mode_t mode, std::string_view shown) {
    auto parent = openDirs(parts, parts.size() - 1, shown);
    if (!parent) return base::Fail(parent.error());
    const std::string& last = parts.back();
    const std::string path = fullPath(parts);
    const int fd =
        ::openat(*parent, last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP) return base::Fail(escapes(shown));
      return base::Fail(sysError("open", path, err));
    }
    int64_t end = 0;
    for (;;) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(a, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        base::Error err(archiveMessage(a));
        ::close(fd);
        return base::Fail(std::move(err));
      }
      if (auto st = charge(static_cast<int64_t>(size)); !st) {
        ::close(fd);
        return st;
      }
      const char* p = static_cast<const char*>(buf);
      size_t left = size;
      off_t at = static_cast<off_t>(offset);
      while (left > 0) {
        const ssize_t n = ::pwrite(fd, p, left, at);
        if (n < 0) {
          if (errno == EINTR) continue;
          const int err = errno;
          ::close(fd);
          return base::Fail(sysError("write", path, err));
        }
        p += n;
        left -= static_cast<size_t>(n);
        at += n;
      }
      end = std::max<int64_t>(end, offset + static_cast<int64_t>(size));
    }
    // A sparse file may end in a hole that no data block covers.
    if (archive_entry_size_is_set(e) && end < archive_entry_size(e)) {
      if (auto st = charge(archive_entry_size(e) - end); !st) {
        ::close(fd);
        return st;
      }
      if (::ftruncate(fd, static_cast<off_t>(archive_entry_size(e))) != 0) {
        const int err = errno;
        ::close(fd);
        return base::Fail(sysError("truncate", path, err));
      }
    }
    if (::close(fd) != 0) return base::Fail(sysError("close", path, errno));
    return base::Ok();
  }

  // A link's target, read from the link's own folder, must stay inside the target folder.
  // Failing to make the link is not an error.
  base::Status Link(const std::vector<std::string>& parts, std::string_view linkTarget,
                    std::string_view shown) {
    const std::string to = withSlashes(linkTarget);
    if (rootedOrDrive(to)) return base::Fail(escapes(shown));
    std::vector<std::string> resolved(parts.begin(), parts.end() - 1);
    if (appendCleaned(to, resolved) > 0) return base::Fail(escapes(shown));

    auto parent = openDirs(parts, parts.size() - 1, shown);
    if (!parent) return base::Fail(parent.error());
    const std::string& last = parts.back();
    struct stat st {};
    if (::fstatat(*parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      ::unlinkat(*parent, last.c_str(), 0);
    }
    (void)::symlinkat(to.c_str(), *parent, last.c_str());
    return base::Ok();
  }

 private:
  // Counts `bytes` more of unpacked data against the archive's allowance.
  base::Status charge(int64_t bytes) {
    unpacked_ += bytes;
    if (unpacked_ <= allowance_) return base::Ok();
    return base::Failf(texts::kArchiveTooLarge,
                       megabytes(allowance_), megabytes(archiveBytes_));
  }

  std::string fullPath(const std::vector<std::string>& parts) const {
    return base::JoinPath(target_, joinParts(parts, parts.size()));
  }

  // The folder made of the first `count` elements, opened (and made where missing) element by
  // element without following a link. The descriptor belongs to the writer.
  base::Result<int> openDirs(const std::vector<std::string>& parts, size_t count,
                             std::string_view shown) {
    if (count == 0) return rootFd_;
    std::string key = joinParts(parts, count);
    if (cachedFd_ >= 0 && key == cachedPath_) return cachedFd_;

    int cur = rootFd_;
    for (size_t i = 0; i < count; ++i) {
      const char* el = parts[i].c_str();
      int next = ::openat(cur, el, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT) {
        if (::mkdirat(cur, el, 0755) != 0 && errno != EEXIST) {
          const int err = errno;
          if (cur != rootFd_) ::close(cur);
          return base::Fail(sysError("mkdir", base::JoinPath(target_, joinParts(parts, i + 1)), err));
        }
        next = ::openat(cur, el, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        const int err = errno;
        struct stat st {};
        const bool link = ::fstatat(cur, el, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        if (cur != rootFd_) ::close(cur);
        if (link || err == ELOOP) return base::Fail(escapes(shown));
        return base::Fail(sysError("open", base::JoinPath(target_, joinParts(parts, i + 1)), err));
      }
      if (cur != rootFd_) ::close(cur);
      cur = next;
    }
    if (cachedFd_ >= 0) ::close(cachedFd_);
    cachedFd_ = cur;
    cachedPath_ = std::move(key);
    return cur;
  }

  int rootFd_;
  std::string target_;
  int64_t archiveBytes_;
  int64_t allowance_;
  int64_t unpacked_ = 0;  // file bytes written so far, holes at a file's end included
  int cachedFd_ = -1;
  std::string cachedPath_;
};

// The entry's name as stored; libarchive gives it as UTF-8 where it can convert it.
const char* entryName(struct archive_entry* e) {
  const char* name = archive_entry_pathname_utf8(e);
  return name != nullptr ? name : archive_entry_pathname(e);
}

const char* entryLinkTarget(struct archive_entry* e) {
  const char* to = archive_entry_symlink_utf8(e);
  return to != nullptr ? to : archive_entry_symlink(e);
}

enum class Format { kZip, kTar };

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// A zip of no entries is its end record alone, which libarchive's zip reader does not take
// for an archive.
bool isEmptyZip(int fd) {
  struct stat st {};
  constexpr off_t kEndRecord = 22;
  if (::fstat(fd, &st) != 0 || st.st_size < kEndRecord || st.st_size > kEndRecord + 0xffff) {
    return false;
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  if (::pread(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) return false;
  auto le16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(data[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(data[at + 1])) << 8;
  };
  for (size_t at = data.size() - kEndRecord + 1; at-- > 0;) {
    if (data.compare(at, 4, "PK\x05\x06") != 0) continue;
    if (at + kEndRecord + le16(at + 20) != data.size()) continue;
    return le16(at + 8) == 0 && le16(at + 10) == 0;
  }
  return false;
}

// libarchive converts names between UTF-8 and the locale's character set; under the "C" locale
// a zip's UTF-8 names do not convert at all. A UTF-8 locale on this thread alone while an
// archive is read (the process's locale stays as it is).
class Utf8NamesOnThisThread {
 public:
  Utf8NamesOnThisThread() {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      utf8_ = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
      if (utf8_ != static_cast<locale_t>(0)) break;
    }
    if (utf8_ != static_cast<locale_t>(0)) previous_ = ::uselocale(utf8_);
  }
  ~Utf8NamesOnThisThread() {
    if (utf8_ == static_cast<locale_t>(0)) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  Utf8NamesOnThisThread(const Utf8NamesOnThisThread&) = delete;
  Utf8NamesOnThisThread& operator=(const Utf8NamesOnThisThread&) = delete;

 private:
  locale_t utf8_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

base::Status extract(const std::string& archivePath, const std::string& target, Format format,
                     bool stripTop) {
  const bool zip = format == Format::kZip;
  const int fileFd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fileFd < 0) {
    const base::Error err = sysError("open", archivePath, errno);
    if (zip) return base::Failf(texts::kZipDamaged, err);
    return base::Fail(err);
  }
  FdCloser fileCloser(fileFd);

  const Utf8NamesOnThisThread names;
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  if (!a) return base::Fail("archive: out of memory");
  if (zip) {
    // The central directory is the archive's table of contents: reading it (never the local
    // headers alone) also gives the entries' Unix modes, links included.
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_xz(a.get());
  }
  if (archive_read_open_fd(a.get(), fileFd, kReadBlock) != ARCHIVE_OK) {
    if (zip && isEmptyZip(fileFd)) return base::MakeMissingDirs(target, 0755);
    if (zip) return base::Failf(texts::kZipDamaged, archiveMessage(a.get()));
    return base::Failf(texts::kTarDamaged, archiveMessage(a.get()));
  }

  if (auto made = base::MakeMissingDirs(target, 0755); !made) return made;
  const int rootFd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return base::Fail(sysError("open", target, errno));
  FdCloser rootCloser(rootFd);
  struct stat archiveStat {};
  if (::fstat(fileFd, &archiveStat) != 0) return base::Fail(sysError("stat", archivePath, errno));
  TreeWriter writer(rootFd, target, static_cast<int64_t>(archiveStat.st_size));

  for (;;) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::Fail(archiveMessage(a.get()));

    // A name that libarchive cannot give is an error, never an entry quietly left out.
    const char* raw = entryName(e);
    if (raw == nullptr) return base::Fail(archiveMessage(a.get()));
    const std::string name = raw;
    const std::string slashed = withSlashes(name);
    const std::string inTree = stripTop ? stripFirstComponent(slashed) : slashed;
    auto parts = entryParts(inTree, name);
    if (!parts) return base::Fail(parts.error());
    if (parts->empty()) continue;
    if (archive_entry_hardlink(e) != nullptr) continue;

    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFDIR || slashed.ends_with('/')) {
      if (auto s = writer.Dir(*parts, name); !s) return s;
    } else if (type == AE_IFREG) {
      mode_t perm = archive_entry_perm(e) & 0777;
      if (!zip && perm == 0) perm = 0644;
      if (auto s = writer.File(a.get(), e, *parts, perm | 0600, name); !s) return s;
    } else if (type == AE_IFLNK) {
      const char* to = entryLinkTarget(e);
      if (to == nullptr) return base::Fail(archiveMessage(a.get()));
      if (auto s = writer.Link(*parts, to, name); !s) return s;
    }
    // Devices, FIFOs, sockets and anything else are passed over.
  }
  return base::Ok();
}

}  // namespace

std::string stripFirstComponent(std::string_view name) {
  std::string s = withSlashes(name);
  if (s.starts_with("./")) s.erase(0, 2);
  const size_t slash = s.find('/');
  if (slash == std::string::npos) return "";
  return s.substr(slash + 1);
}

base::Result<std::string> safeJoinDest(std::string_view target, std::string_view name) {
  auto parts = entryParts(name, name);
  if (!parts) return base::Fail(parts.error());
  if (parts->empty()) return std::string();
  return base::JoinPath(target, joinParts(*parts, parts->size()));
}

base::Status extractZipStripTop(const std::string& archive, const std::string& target,
                                bool stripTop) {
  return extract(archive, target, Format::kZip, stripTop);
}

base::Status extractTarGzStripTop(const std::string& archive, const std::string& target) {
  return extract(archive, target, Format::kTar, true);
}

}  // namespace quorvane::provider
