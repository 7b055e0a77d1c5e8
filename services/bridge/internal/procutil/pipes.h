#pragma once
// The ends of a child's pipes that the bridge holds: its standard input's write end and the
// read ends of its output.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::procutil {

// The write end of the child's standard input.
class PipeWriter {
 public:
  struct State;
  explicit PipeWriter(std::shared_ptr<State> state);
  // Writes all of `data`; fails when the child closed its end ("broken pipe"), the pipe was
  // closed, or the child ended.
  base::Status Write(std::string_view data);
  // Closes the write end (the child sees the end of its input). A second call does nothing.
  void Close();

 private:
  std::shared_ptr<State> state_;
};

// The read end of one of the child's output pipes (Output::kPipe).
class PipeReader {
 public:
  struct State;
  explicit PipeReader(std::shared_ptr<State> state);
  // Blocks until some bytes arrive (their count), the end of the pipe (0; also once the child
  // has exited, the wait delay has passed and a descendant still holds the pipe open), or the
  // pipe is closed by Close or the Process's drop (an error of kind kClosed).
  base::Result<size_t> Read(char* buf, size_t len);
  // Reads one line without its "\n" (a trailing "\r" is kept); nothing at the end of the pipe.
  // A line longer than maxLine fails with kTooLarge.
  base::Result<std::optional<std::string>> ReadLine(size_t maxLine = 64 << 20);
  // Stops reading: blocked and later reads fail with kClosed. Safe from any thread.
  void Close();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::procutil
