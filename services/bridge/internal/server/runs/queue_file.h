#pragma once
// The sessions' queued prompts on disk: "session_queues.json" in the data folder, an object from
// session id to that session's queue (the records of QueuedTurn, oldest first). It is replaced
// whole on every change, so that prompts waiting when the bridge stops are there at its next
// start.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/runs/run.h"

namespace quorvane::server {

inline constexpr std::string_view kQueueFileName = "session_queues.json";

using SessionQueues = std::map<std::string, std::vector<QueuedTurn>, std::less<>>;

struct LoadedQueues {
  SessionQueues queues;  // what could be read; no empty queues
  // Part of the file could not be read and the file was moved aside: what was read should be
  // written back at once.
  bool rewrite = false;
};

// Reads the file at `path`. A missing file gives no queues. A file that cannot be read or
// decoded, or that holds records which do not decode, is moved aside ("<name>.corrupt-<time>")
// with a line in the log, and whatever decoded is kept. Never fails: a start never waits on it.
LoadedQueues loadQueueFile(const std::string& path);
// Replaces the file at `path` with `queues` (temporary file, fsync, rename, 0600).
base::Status writeQueueFile(const std::string& path, const SessionQueues& queues);

}  // namespace quorvane::server
