#include "discovery/line_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "discovery/text.h"
#include "platform/open_beneath.h"

namespace quorvane::discovery {
namespace {

base::Error openError(const std::string& what, int err) {
  const auto kind = (err == ENOENT || err == ENOTDIR) ? base::ErrorKind::kNotFound
                                                      : base::ErrorKind::kGeneric;
  return base::Error(what + ": " + std::strerror(err), kind);
}

// Checks a freshly opened descriptor: only a regular file is kept, and it is switched back to
// blocking reads (it was opened non-blocking so that a FIFO could not hang the open).
base::Result<FileStat> checkRegular(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(openError("stat", err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail("not a file", base::ErrorKind::kNotAFile);
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return FileStatOf(st);
}

// True when `s` is well-formed UTF-8; most lines are, and they then need no copy.
bool isValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// pread that retries interruptions; -1 on error.
ssize_t preadFull(int fd, char* buf, size_t n, int64_t offset) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset) + got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return got > 0 ? static_cast<ssize_t>(got) : -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

FileStat FileStatOf(const struct stat& st) {
  FileStat out;
  out.mtime = base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  out.size = static_cast<int64_t>(st.st_size);
  out.dev = static_cast<uint64_t>(st.st_dev);
  out.ino = static_cast<uint64_t>(st.st_ino);
  return out;
}

base::Result<OpenFile> OpenFile::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return base::Fail("invalid path", base::ErrorKind::kInvalid);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(openError("open " + path, errno));
  auto st = checkRegular(fd);
  if (!st) return std::unexpected(st.error());
  return OpenFile(fd, *st);
}

base::Result<OpenFile> OpenFile::OpenBeneath(int dirFd, const std::string& relative) {
  int fd;
  do {
    fd = platform::OpenBeneath(dirFd, relative, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == EXDEV || err == EINVAL) {
      return base::Fail("path outside folder", base::ErrorKind::kInvalid);
    }
    return std::unexpected(openError("open " + relative, err));
  }
  auto st = checkRegular(fd);
  if (!st) return std::unexpected(st.error());
  return OpenFile(fd, *st);
}

OpenFile::OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), stat_(o.stat_) {}

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    stat_ = o.stat_;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::string> OpenFile::ReadAt(int64_t offset, size_t n) const {
  if (offset < 0) return base::Fail("negative offset", base::ErrorKind::kInvalid);
  std::string out;
  // `n` may be a generous cap: allocate for what the file held at open, growing only if it grew.
  const int64_t avail = std::max<int64_t>(stat_.size - offset, 0);
  out.resize(std::min<size_t>(n, static_cast<size_t>(avail) + 4096));
  size_t got = 0;
  for (;;) {
    const ssize_t r = preadFull(fd_, out.data() + got, out.size() - got,
                                offset + static_cast<int64_t>(got));
    if (r < 0) return std::unexpected(openError("read", errno));
    got += static_cast<size_t>(r);
    if (got < out.size() || out.size() == n) break;  // end of file, or all that was asked
    out.resize(std::min(n, out.size() * 2));
  }
  out.resize(got);
  return out;
}

base::Result<std::string> OpenFile::ReadRest(int64_t offset, size_t max) const {
  // One byte more than allowed tells a file that is too large from one that fits exactly.
  const size_t cap = max == SIZE_MAX ? max : max + 1;
  auto data = ReadAt(offset, cap);
  if (!data) return data;
  if (data->size() > max) return base::Fail("file too large", base::ErrorKind::kTooLarge);
  return data;
}

base::Error HistoryTooLarge() {
  return base::Error(fmt::format("session too large to open: it holds more than {} MiB",
                                 kHistoryReadLimit >> 20),
                     base::ErrorKind::kTooLarge);
}

base::Result<FileStat> StatPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return base::Fail("invalid path", base::ErrorKind::kInvalid);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(openError("stat " + path, errno));
  return FileStatOf(st);
}

bool LineSplitter::emit(std::string_view text, bool terminated) {
  Line line;
  line.terminated = terminated;
  line.endOffset = offset_;
  std::string fixed;
  if (isValidUTF8(text)) {
    line.text = text;
  } else {
    fixed = ToValidUTF8(text);
    line.text = fixed;
  }
  ++lines_;
  if (!onLine_(line)) stopped_ = true;
  return !stopped_;
}

bool LineSplitter::Feed(std::string_view bytes) {
  if (stopped_) return false;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) {
      const std::string_view rest = bytes.substr(pos);
      offset_ += static_cast<int64_t>(rest.size());
      if (skipping_) return true;
      if (maxLine_ > 0 && partial_.size() + rest.size() > maxLine_) {
        // Too long already: drop what was kept and discard the rest of the line as it comes.
        skipping_ = true;
        std::string().swap(partial_);
        return true;
      }
      partial_.append(rest);
      return true;
    }
    const std::string_view seg = bytes.substr(pos, nl - pos);
    pos = nl + 1;
    offset_ += static_cast<int64_t>(seg.size()) + 1;
    if (skipping_) {
      skipping_ = false;
    } else if (maxLine_ > 0 && partial_.size() + seg.size() > maxLine_) {
      // An over-long line that ended within this chunk: skipped whole.
    } else if (partial_.empty()) {
      if (!emit(seg, true)) return false;
    } else {
      partial_.append(seg);
      const bool go = emit(partial_, true);
      partial_.clear();
      if (!go) return false;
    }
    partial_.clear();
    lineStart_ = offset_;
  }
  return true;
}

bool LineSplitter::Finish() {
  if (stopped_) return false;
  if (skipping_) {
    skipping_ = false;
    return true;
  }
  if (partial_.empty()) return true;
  std::string last;
  last.swap(partial_);
  const bool go = emit(last, false);
  lineStart_ = offset_;
  return go;
}

int64_t ForEachLine(const OpenFile& file, const LineReadOptions& opt,
                    const std::function<bool(const Line&)>& onLine) {
  const int64_t size = file.stat().size;
  int64_t pos = std::max<int64_t>(opt.startOffset, 0);
  int64_t end = pos;  // past the last terminated line consumed
  if (pos >= size) return end;
  const size_t bufSize = opt.bufferSize > 0 ? opt.bufferSize : size_t{64} << 10;
  std::string buf(bufSize, '\0');

  // A tail that begins inside a line: that line's remainder is not a line of its own.
  bool dropping = false;
  if (pos > 0 && opt.dropPartialFirst) {
    char before = 0;
    const ssize_t r = preadFull(file.fd(), &before, 1, pos - 1);
    dropping = r != 1 || before != '\n';
  }

  int64_t base = pos;  // file offset of the splitter's first byte
  size_t given = 0;
  LineSplitter splitter(opt.maxLine, [&](const Line& l) {
    Line out = l;
    out.endOffset = base + l.endOffset;
    if (l.terminated) end = out.endOffset;
    ++given;
    if (!onLine(out)) return false;
    return opt.maxLines == 0 || given < opt.maxLines;
  });

  while (pos < size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bufSize), size - pos));
    const ssize_t r = preadFull(file.fd(), buf.data(), want, pos);
    if (r < 0) return end;  // a read error ends the reading; what was given stands
    if (r == 0) break;      // the file shrank since it was opened
    const int64_t chunkStart = pos;
    pos += r;
    std::string_view chunk(buf.data(), static_cast<size_t>(r));
    if (dropping) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) continue;
      dropping = false;
      end = chunkStart + static_cast<int64_t>(nl) + 1;
      base = end;
      chunk.remove_prefix(nl + 1);
      if (chunk.empty()) continue;
    }
    const int64_t fedAt = pos - static_cast<int64_t>(chunk.size());
    if (!splitter.Feed(chunk)) return end;
    // Every line ended in this chunk was consumed (given or skipped as too long).
    const size_t lastNl = chunk.rfind('\n');
    if (lastNl != std::string_view::npos) end = fedAt + static_cast<int64_t>(lastNl) + 1;
  }
  if (!dropping) splitter.Finish();
  return end;
}

}  // namespace quorvane::discovery
