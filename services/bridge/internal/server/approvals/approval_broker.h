#pragma once
// The approval broker: risky prompts, terminal commands and agents' tool requests wait here for
// a device or the console to decide, at most the approval time limit. approval_requested is
// announced on the hub under the broker's lock, while the request is added, so that no decision
// can be announced before it (the bus never blocks and takes no other lock: see the lock order
// in server/README.md); approval_resolved is announced once the request has left the list, with
// the lock released.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "provider/core/types.h"
#include "server/events/hub_events.h"

namespace quorvane::server {

class RunRegistry;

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

class ApprovalBroker {
 public:
  struct Deps {
    EventBus& bus;
    const RunRegistry& runs;  // maps an agent's own session id to the session's id
  };
  explicit ApprovalBroker(Deps deps) : deps_(deps) {}

  // Blocks until a decision, the approval time limit or the end of `ctx`.
  base::Result<bool> requestApproval(const base::ContextPtr& ctx,
                                     const provider::ApprovalPrompt& prompt);
  // The same as a handler that agents and the terminal can hold; it must not outlive the broker.
  provider::ApprovalHandler handler();
  // The waiting requests, oldest first.
  std::vector<PendingApproval> listPending() const;
  // Hands the decision to the waiting request; nothing when it is unknown or already resolved.
  std::optional<PendingApproval> decide(const std::string& id, bool approve);

 private:
  // One blocked request: its decision channel has room for the one decision ever sent.
  struct Waiter {
    PendingApproval item;
    std::shared_ptr<base::Channel<bool>> ch;
  };

  Deps deps_;
  mutable base::Mutex mu_;
  std::map<std::string, Waiter> pending_ GUARDED_BY(mu_);
  int64_t seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorvane::server
