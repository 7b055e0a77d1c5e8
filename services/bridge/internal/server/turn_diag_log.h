#pragma once
// The diagnostics log: one record per turn that reached an agent, newest 80 kept in memory.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace quorvane::server {

inline constexpr size_t kDiagLogKeep = 80;

struct diagLogEntry {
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

// Appends an entry (process-wide). Never fails.
void recordDiagLog(diagLogEntry entry);
// The kept entries, oldest first.
std::vector<diagLogEntry> recentDiagLog();

}  // namespace quorvane::server
