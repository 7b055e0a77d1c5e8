#include "discovery/workbuddy_history.h"

namespace quorvane::discovery {

WorkBuddyIndex::WorkBuddyIndex(std::string root) : root_(std::move(root)) {}

std::vector<SessionSummary> WorkBuddyIndex::List(int) { return {}; }

base::Result<SessionDetail> WorkBuddyIndex::Load(const std::string&) {
  return base::Fail("session not found");
}

std::shared_ptr<WorkBuddyIndex> NewWorkBuddyIndex(const std::string& root) { return std::make_shared<WorkBuddyIndex>(root); }

}  // namespace quorvane::discovery
