#pragma once
// Antigravity's sessions, read only: its brain directory (one folder per conversation), the
// transcripts and the summary database.
//
// Safe to call from any number of threads. Three process-wide locks, none held while a file or
// the database is read:
// - the listing's metadata cache (title, model and artifact count per session folder) has a
//   read-write lock that guards only its table;
// - the transcript cache (the last 12 parsed transcripts) has a read-write lock that guards
//   only its table;
// - each transcript path has a lock of its own, held for the whole reading of that transcript so
//   that concurrent openings read it once; the table of these locks has a lock that is held only
//   while one is found or made, and never while a transcript's lock is waited for.
// Every query opens its own read-only database connection and closes it before returning.

#include <string>
#include <vector>

#include "discovery/records.h"

namespace quorvane::discovery {

std::string DefaultAntigravityBrainDir();
// At most `limit` rows, the summary database's (last changed first) or, when it gives none, the
// folders' (newest transcript first); never fails.
std::vector<SessionSummary> ListAntigravitySessions(const std::string& brainDir, int limit);
// One conversation by its id (without "agy_"): "invalid session id" unless the id is one path
// element; the transcript's stat error when it has none.
base::Result<SessionDetail> LoadAntigravitySession(const std::string& brainDir,
                                                   const std::string& id);

}  // namespace quorvane::discovery
