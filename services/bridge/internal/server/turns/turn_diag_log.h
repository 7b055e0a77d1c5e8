#pragma once
// The diagnostics log: one record per turn that reached an agent, the newest 80 kept in memory.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"

namespace quorvane::server {

inline constexpr size_t kDiagLogKeep = 80;

struct DiagLogEntry {
  base::TimePoint At{};  // filled with the current time when left zero
  std::string Action;
  std::string SessionID;  // omitted when empty
  std::string Provider;   // omitted when empty
  std::string Model;      // omitted when empty
  std::string Effort;     // omitted when empty
  int64_t ElapsedMs = 0;  // omitted when 0
  bool OK = false;
  std::string Error;  // omitted when empty

  base::Json ToJson() const;
};

class DiagLog {
 public:
  // Appends an entry, dropping the oldest beyond kDiagLogKeep. Never fails.
  void record(DiagLogEntry entry);
  // The kept entries, oldest first.
  std::vector<DiagLogEntry> recent() const;

 private:
  mutable base::Mutex mu_;
  std::deque<DiagLogEntry> entries_ GUARDED_BY(mu_);
};

}  // namespace quorvane::server
