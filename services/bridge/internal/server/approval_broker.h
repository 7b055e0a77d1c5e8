#pragma once
// The approval broker's records: one approval as devices and the console see it, and the
// requests waiting for a decision.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "base/json.h"
#include "base/time.h"

namespace quorvane::server {

// Commands are shown shortened to this many code points (plus "...").
inline constexpr size_t kApprovalCommandLimit = 320;

struct PendingApproval {
  std::string ID;          // "apr_<unix ms>_<seq>"
  std::string SessionID;   // always written; empty for terminal commands
  std::string ProviderID;  // omitted when empty
  std::string Title;
  std::string Reason;
  std::string Command;  // omitted when empty
  std::string RiskLevel;
  base::TimePoint CreatedAt{};
  base::TimePoint ExpiresAt{};

  base::Json ToJson() const;
};

// One blocked request: its decision channel has room for the one decision ever sent.
struct approvalWaiter {
  PendingApproval item;
  std::shared_ptr<base::Channel<bool>> ch;
};

struct approvalBroker {
  std::mutex mu;  // guards pending
  std::map<std::string, approvalWaiter> pending;
  std::atomic<int64_t> seq{0};
};

}  // namespace quorvane::server
