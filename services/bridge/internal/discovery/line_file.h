#pragma once
// Reading the agents' files: one safe open and one bounded line reader for every history reader.
//
// Only regular files are read: the open does not block (a FIFO or device would hang every list
// request) and the file's fstat decides. Lines longer than a reader's limit are skipped and the
// reading goes on; invalid UTF-8 in a line becomes U+FFFD before the caller parses it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

struct stat;

namespace quorvane::discovery {

// What fstat or stat said of a file, at full precision.
struct FileStat {
  base::TimePoint mtime{};
  int64_t size = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool sameVersion(const FileStat& o) const { return mtime == o.mtime && size == o.size; }
  // The same version of the same file: a file put in place of another with the same time and
  // size is a different file (an identity of 0 is unknown and matches any).
  bool sameFile(const FileStat& o) const {
    return sameVersion(o) && (ino == 0 || o.ino == 0 || (ino == o.ino && dev == o.dev));
  }
};
// The FileStat of what fstat or stat filled in.
FileStat FileStatOf(const struct stat& st);

// An open regular file (close on destruction). Open fails with "not a file" (kind kNotAFile) for
// anything else, and with an error of kind kNotFound for a missing path.
class OpenFile {
 public:
  static base::Result<OpenFile> Open(const std::string& path);
  // Opens `name` beneath the directory `dirFd` without leaving it (links included): openat2
  // RESOLVE_BENEATH where the kernel has it, else a component walk with O_NOFOLLOW checks (which
  // refuses every link). Errors: kind kInvalid ("path outside folder") for a path that would
  // leave the folder, kNotFound for a missing one, kNotAFile for anything but a regular file.
  static base::Result<OpenFile> OpenBeneath(int dirFd, const std::string& relative);
  OpenFile(OpenFile&& o) noexcept;
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }
  const FileStat& stat() const { return stat_; }
  // Reads up to `n` bytes at `offset`; fewer at the end of the file.
  base::Result<std::string> ReadAt(int64_t offset, size_t n) const;
  // The whole file from `offset` to its end, refusing more than `max` bytes.
  base::Result<std::string> ReadRest(int64_t offset, size_t max) const;

 private:
  OpenFile(int fd, FileStat st) : fd_(fd), stat_(st) {}
  int fd_ = -1;
  FileStat stat_;
};

// stat with links followed; nothing for a missing or unreadable path.
base::Result<FileStat> StatPath(const std::string& path);

// One line handed to a reader: the text without its "\n" (a "\r" before it is kept), made valid
// UTF-8; `terminated` is false only for a last line that had no "\n"; `endOffset` is the byte
// offset just past the line (past its "\n" when terminated): from the first byte fed to a
// LineSplitter, from the start of the file in ForEachLine.
struct Line {
  std::string_view text;
  bool terminated = true;
  int64_t endOffset = 0;
};

// Splits a byte stream into lines. A line longer than `maxLine` bytes is skipped whole and the
// splitter goes on with the next line (0 = no limit). The callback returns false to stop.
class LineSplitter {
 public:
  using OnLine = std::function<bool(const Line&)>;
  LineSplitter(size_t maxLine, OnLine onLine) : maxLine_(maxLine), onLine_(std::move(onLine)) {}
  // Feeds bytes; false once the callback asked to stop.
  bool Feed(std::string_view bytes);
  // Ends the stream: the last line without "\n" is given, unterminated.
  bool Finish();
  // Lines given so far (skipped ones not counted).
  size_t lines() const { return lines_; }

 private:
  bool emit(std::string_view text, bool terminated);
  size_t maxLine_;
  OnLine onLine_;
  std::string partial_;
  bool skipping_ = false;  // inside an over-long line, until its "\n"
  bool stopped_ = false;
  int64_t offset_ = 0;   // bytes consumed
  int64_t lineStart_ = 0;
  size_t lines_ = 0;
};

struct LineReadOptions {
  size_t maxLine = 4 << 20;  // bytes; 0 = no limit (callers that have none use 64 MiB)
  size_t maxLines = 0;       // lines given at most; 0 = all
  int64_t startOffset = 0;   // where to begin
  // When startOffset > 0 and the byte before it is not "\n", the first (partial) line is dropped.
  bool dropPartialFirst = true;
  size_t bufferSize = 64 << 10;
};

// Reads an open file's lines from `startOffset` up to the size its fstat reported at open.
// The callback returns false to stop. Read errors end the reading quietly (the lines given
// stand); the result says how far the reading got (the offset past the last terminated line).
int64_t ForEachLine(const OpenFile& file, const LineReadOptions& opt,
                    const std::function<bool(const Line&)>& onLine);

// Lines over this are skipped by the readers that the agents' formats give no limit.
inline constexpr size_t kUnboundedLineCap = size_t{64} << 20;
// What one opening of a session reads of its file for the messages, or decompresses: past it
// the opening fails with "session too large" (kind kTooLarge) rather than holding it all.
inline constexpr int64_t kHistoryReadLimit = int64_t{64} << 20;
// The error of such an opening.
base::Error HistoryTooLarge();

}  // namespace quorvane::discovery
