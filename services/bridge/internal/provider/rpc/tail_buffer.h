#pragma once
// The newest bytes a child wrote to a stream (its standard error), for error messages.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace quorvane::provider {

// Keeps at most `max` of the newest bytes written. Written by a child's output reader and read
// by the task that reports the child's failure, from different threads.
class TailBuffer {
 public:
  // Agent processes keep 2048 bytes.
  static constexpr size_t kAgentProcessMax = 2048;

  explicit TailBuffer(size_t max = kAgentProcessMax) : max_(max) {}

  // Stores the bytes (only their newest `max` when they are longer); never fails.
  void Write(std::string_view data);
  // The last at most 400 bytes of the kept text, trimmed. The cut counts bytes, so it may
  // start inside a multi-byte character.
  std::string String() const;
  // All kept bytes, trimmed.
  std::string All() const;

 private:
  const size_t max_;
  mutable base::Mutex mu_;
  std::string buf_ GUARDED_BY(mu_);  // never longer than max_
};

}  // namespace quorvane::provider
