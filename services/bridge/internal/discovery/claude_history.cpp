#include "discovery/claude_history.h"

namespace quorvane::discovery {

ClaudeIndex::ClaudeIndex(std::string root) : root_(std::move(root)) {}

std::vector<SessionSummary> ClaudeIndex::List(int) { return {}; }

base::Result<SessionDetail> ClaudeIndex::Load(const std::string&) {
  return base::Fail("session not found");
}

std::shared_ptr<ClaudeIndex> NewClaudeIndex(const std::string& root) { return std::make_shared<ClaudeIndex>(root); }

}  // namespace quorvane::discovery
