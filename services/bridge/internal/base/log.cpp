#include "base/log.h"

#include <cerrno>
#include <cstdlib>
#include <deque>

#include <unistd.h>

#include "base/mutex.h"
#include "base/time.h"

namespace quorvane::base {
namespace {

struct LogState {
  Mutex mu;
  int fd GUARDED_BY(mu) = -1;
  bool micros GUARDED_BY(mu) = false;
  size_t captureMax GUARDED_BY(mu) = 0;
  std::deque<std::string> captured GUARDED_BY(mu);
};

// Leaked: logging keeps working from static destructors and other threads at exit.
LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

void WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nothing sensible to do about a failing log output
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void LogLine(std::string_view message) {
  LogState& s = State();
  MutexLock lock(s.mu);
  std::string line = FormatLogStamp(Now(), s.micros);
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  if (s.fd >= 0) WriteFully(s.fd, line);
  WriteFully(STDERR_FILENO, line);
  if (s.captureMax > 0) {
    s.captured.push_back(std::move(line));
    while (s.captured.size() > s.captureMax) s.captured.pop_front();
  }
}

void FatalLine(std::string_view message) {
  LogLine(message);
  // write(2) is unbuffered: the line has reached every output. Skip static destructors, which
  // could race with threads that are still running.
  std::_Exit(1);
}

void SetLogFile(int fd, bool micros) {
  LogState& s = State();
  MutexLock lock(s.mu);
  if (fd >= 0) s.fd = fd;
  s.micros = micros;
}

void SetLogCapture(size_t max) {
  LogState& s = State();
  MutexLock lock(s.mu);
  s.captureMax = max;
  if (max == 0) {
    s.captured.clear();
  } else {
    while (s.captured.size() > max) s.captured.pop_front();
  }
}

std::string CapturedLog() {
  LogState& s = State();
  MutexLock lock(s.mu);
  std::string out;
  for (const std::string& line : s.captured) out += line;
  return out;
}

}  // namespace quorvane::base
