#pragma once
// Antigravity's sessions, read only: its brain directory (one folder per conversation), the
// transcripts and the summary database.

#include <string>
#include <vector>

#include "discovery/records.h"

namespace quorvane::discovery {

std::string DefaultAntigravityBrainDir();
// At most `limit` rows, newest first; never fails.
std::vector<SessionSummary> ListAntigravitySessions(const std::string& brainDir, int limit);
// One conversation by its id (without "agy_").
base::Result<SessionDetail> LoadAntigravitySession(const std::string& brainDir,
                                                   const std::string& id);

}  // namespace quorvane::discovery
