#include "discovery/dsh_history.h"

namespace quorvane::discovery {

DshIndex::DshIndex(std::string root) : root_(std::move(root)) {}

std::vector<SessionSummary> DshIndex::List(int) { return {}; }

base::Result<SessionDetail> DshIndex::Load(const std::string&) {
  return base::Fail("session not found");
}

std::shared_ptr<DshIndex> NewDshIndex(const std::string& root) { return std::make_shared<DshIndex>(root); }

}  // namespace quorvane::discovery
