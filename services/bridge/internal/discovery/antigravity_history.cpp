#include "discovery/antigravity_history.h"

namespace quorvane::discovery {

std::string DefaultAntigravityBrainDir() { return ""; }

std::vector<SessionSummary> ListAntigravitySessions(const std::string&, int) { return {}; }

base::Result<SessionDetail> LoadAntigravitySession(const std::string&, const std::string&) {
  return base::Fail("session not found");
}

}  // namespace quorvane::discovery
