#pragma once
// The one line reader of install processes' merged output: the console's install stream and
// streamExecLines both read through it.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "provider/rpc/line_reader.h"  // ReadFunc

namespace quorvane::provider {

struct InstallLineOptions {
  size_t initialBuffer = 16 << 10;  // grows as a line needs it ...
  size_t maxLine = 512 << 10;       // ... up to this; a longer line is dropped whole
  bool trimBoth = false;            // true: trim both ends; false: cut trailing CR/LF only
};

// Reads to the end of input, handing every line that is not blank to `onLine` in order. Bytes
// that are not UTF-8 become U+FFFD. A line longer than maxLine is not delivered (the reader
// goes on draining, so the writer never blocks). Returns the first read error, else success.
base::Status readInstallLines(const ReadFunc& read, const std::function<void(std::string_view)>& onLine,
                              const InstallLineOptions& options = {});

// Output lines between a process's pipe and a consumer that may be slow. The pipe's reader
// hands lines over without waiting on the consumer, so a slow consumer does not leave output in
// the pipe when the process exits (the pipe is closed a moment after the exit, and what is still
// in it then is lost).
class LineQueue {
 public:
  // Output queued and not yet taken: past maxBytes the pipe's reader waits for the consumer.
  explicit LineQueue(size_t maxBytes = 8 << 20) : maxBytes_(maxBytes) {}

  // Waits while maxBytes or more are queued.
  void Push(std::string line);
  // No more lines: Pop gives nothing once the queue is empty.
  void Close();
  // The oldest line; waits for one; nothing once closed and empty.
  std::optional<std::string> Pop();

 private:
  const size_t maxBytes_;
  base::Mutex mu_;
  base::CondVar ready_;
  base::CondVar room_;
  std::deque<std::string> lines_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace quorvane::provider
