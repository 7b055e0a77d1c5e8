#pragma once
// The shared state behind PipeReader and PipeWriter (internal to procutil).
//
// A blocked read or write waits in poll() on the pipe and on a wake pipe; Close writes to the
// wake pipe, so a thread stuck on a pipe that a grandchild keeps open is released at once. The
// descriptors are closed only when no read or write is in progress, so a descriptor number is
// never reused under a thread that still polls it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "procutil/pipes.h"

namespace quorvane::procutil {

class PipeEnd {
 public:
  // Takes ownership of `fd`; fails when the wake pipe cannot be made (fd is then closed).
  static base::Result<std::shared_ptr<PipeEnd>> Make(int fd);
  ~PipeEnd();
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  // One read of at most len bytes: the count, 0 at the end of the pipe, kClosed after Close.
  base::Result<size_t> Read(char* buf, size_t len);
  // Writes all of data; kClosed after Close, "write |1: broken pipe" when the reader is gone.
  base::Status Write(std::string_view data);
  void Close();
  // Closes it as its end: reads under way and later ones see the end of the pipe (0), not
  // kClosed. For a pipe that a descendant holds open after the child's exit.
  void CloseAsEnd();
  // True once the end of the pipe was seen or Close ran.
  bool Ended() const;
  // The writer (the child) is gone: what the pipe holds now is owed to its reader. Until that
  // much more has been read, Drained() is false.
  void NoteWriterGone();
  // True when the bytes owed at NoteWriterGone have been read (or it never ran), the end was
  // seen or Close ran: closing now loses nothing the child itself wrote.
  bool Drained() const;
  // Called once (without any pipe lock) when the pipe first reaches its end or is closed.
  // Set before the pipe is shared with other threads.
  void SetOnEnd(std::function<void()> fn) { onEnd_ = std::move(fn); }

 private:
  PipeEnd(int fd, int wakeR, int wakeW);
  // Waits until fd is ready for `events` or the pipe is closed; false when closed.
  base::Result<bool> waitReady(short events);
  // A read/write begins: the descriptor, open until the matching leave; nothing when closed.
  std::optional<int> enter();
  // it ends (having read `bytes`); closes the descriptors when Close ran meanwhile
  void leave(bool sawEnd, size_t bytes = 0);
  void closeFdsLocked() REQUIRES(mu_);
  void closeWith(bool asEnd);
  // What a read gives once the pipe is closed: its end, or kClosed.
  base::Result<size_t> closedRead() const;

  mutable base::Mutex mu_;
  int fd_ GUARDED_BY(mu_);
  int wakeR_ GUARDED_BY(mu_);
  int wakeW_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool closedAsEnd_ GUARDED_BY(mu_) = false;  // closed by CloseAsEnd: reads see the end
  bool ended_ GUARDED_BY(mu_) = false;
  bool endReported_ GUARDED_BY(mu_) = false;
  int active_ GUARDED_BY(mu_) = 0;     // reads or writes in progress
  uint64_t read_ GUARDED_BY(mu_) = 0;  // bytes read so far
  // read_ that reaches what the pipe held when the writer left
  std::optional<uint64_t> owed_ GUARDED_BY(mu_);
  // Serialises whole writes, so that two writers never interleave.
  base::Mutex writeMu_ ACQUIRED_BEFORE(mu_);
  std::function<void()> onEnd_;  // fixed before sharing

 public:
  base::Mutex lineMu ACQUIRED_BEFORE(mu_);  // one line reader at a time
  std::string lineBuf GUARDED_BY(lineMu);   // ReadLine's bytes after the last line
};

struct PipeReader::State {
  std::shared_ptr<PipeEnd> end;
};
struct PipeWriter::State {
  std::shared_ptr<PipeEnd> end;
};

}  // namespace quorvane::procutil
