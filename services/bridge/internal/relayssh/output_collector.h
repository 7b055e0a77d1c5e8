#pragma once
// The combined standard output and error of one remote command. It keeps the newest bytes up
// to a cap; a cut is marked at the start of the text. Guarded, so that a read after a time-out
// gets a consistent copy while the SSH side may still be writing.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "relayssh/texts.h"

namespace quorvane::relayssh {

inline constexpr size_t kOutputCap = 1 << 20;  // 1 MiB

class OutputCollector {
 public:
  explicit OutputCollector(size_t cap = kOutputCap) : cap_(cap) {}

  void Append(std::string_view data);
  // The text so far; when older bytes were dropped, a marker line comes first and the text
  // starts at a whole UTF-8 character.
  std::string Text() const;
  bool Cut() const;

 private:
  const size_t cap_;
  mutable base::Mutex mu_;
  // holds at most 2 * cap_ bytes; the kept text starts at start_
  std::string buf_ GUARDED_BY(mu_);
  size_t start_ GUARDED_BY(mu_) = 0;
  bool cut_ GUARDED_BY(mu_) = false;
};

// The marker line put before a cut output.
inline constexpr std::string_view kOutputCutMarker = texts::kOutputCut;

}  // namespace quorvane::relayssh
