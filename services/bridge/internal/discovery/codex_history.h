#pragma once
// Codex's session files (JSON lines below ~/.codex/sessions), read only: the listing and the opening of one session.

#include <memory>
#include <string>
#include <vector>

#include "discovery/source.h"

namespace quorvane::discovery {

class CodexIndex : public HistorySource {
 public:
  explicit CodexIndex(std::string root);
  std::vector<SessionSummary> List(int limit) override;
  base::Result<SessionDetail> Load(const std::string& id) override;
  const std::string& rootDir() const { return root_; }

 private:
  std::string root_;
};

// An index over `root`, or over the agent's default folder when `root` is empty.
std::shared_ptr<CodexIndex> NewCodexIndex(const std::string& root);

}  // namespace quorvane::discovery
