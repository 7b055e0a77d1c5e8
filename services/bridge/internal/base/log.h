#pragma once
// The process logger: one line per message with date, time (and, once set up, microseconds),
// written to every output in order. Never log a secret, key or token.

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace quorvane::base {

// Writes one line (a line feed is added when missing). Thread-safe.
void LogLine(std::string_view message);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... args) {
  LogLine(fmt::format(f, std::forward<A>(args)...));
}

// Logs the message and ends the process with status 1.
[[noreturn]] void FatalLine(std::string_view message);
template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... args) {
  FatalLine(fmt::format(f, std::forward<A>(args)...));
}

// Output set-up: the log always goes to standard error; SetLogFile adds a file descriptor that
// receives every line before standard error. With `micros` the stamp gains microseconds.
void SetLogFile(int fd, bool micros);
// Lines are also kept in memory up to `max` entries (0 turns it off); for tests.
void SetLogCapture(size_t max);
std::string CapturedLog();

}  // namespace quorvane::base
