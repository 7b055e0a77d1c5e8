#include "discovery/codex_history.h"

namespace quorvane::discovery {

CodexIndex::CodexIndex(std::string root) : root_(std::move(root)) {}

std::vector<SessionSummary> CodexIndex::List(int) { return {}; }

base::Result<SessionDetail> CodexIndex::Load(const std::string&) {
  return base::Fail("session not found");
}

std::shared_ptr<CodexIndex> NewCodexIndex(const std::string& root) { return std::make_shared<CodexIndex>(root); }

}  // namespace quorvane::discovery
