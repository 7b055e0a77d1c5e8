#pragma once
// DeepSeek Harness's compressed session logs, read only: the listing and the opening of one session.

#include <memory>
#include <string>
#include <vector>

#include "discovery/source.h"

namespace quorvane::discovery {

class DshIndex : public HistorySource {
 public:
  explicit DshIndex(std::string root);
  std::vector<SessionSummary> List(int limit) override;
  base::Result<SessionDetail> Load(const std::string& id) override;
  const std::string& rootDir() const { return root_; }

 private:
  std::string root_;
};

// An index over `root`, or over the agent's default folder when `root` is empty.
std::shared_ptr<DshIndex> NewDshIndex(const std::string& root);

}  // namespace quorvane::discovery
