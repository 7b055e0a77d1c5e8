#pragma once
// The sessions' queued prompts on disk: "session_queues.json" in the data folder, an object from
// session id to that session's queue (the records of QueuedTurn, oldest first). It is replaced
// whole on every change, so that prompts waiting when the bridge stops are there at its next
// start.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "server/runs/run.h"

namespace quorvane::server {

inline constexpr std::string_view kQueueFileName = "session_queues.json";

using SessionQueues = std::map<std::string, std::vector<QueuedTurn>, std::less<>>;

struct LoadedQueues {
  SessionQueues queues;  // what could be read; no empty queues
  // Some of the file could not be read and the file was moved aside: what was read should be
  // written back at once.
  bool rewrite = false;
};

// Reads the file at `path`. A missing file gives no queues. A file that cannot be read or
// decoded, or that holds records which do not decode, is moved aside ("<name>.corrupt-<time>")
// with a line in the log, and whatever decoded is kept. Never fails: a start never waits on it.
LoadedQueues loadQueueFile(const std::string& path);

// One queued prompt as the file gets it, in the file's order: its session, its id, and its
// record unless the writer has it encoded already (QueueFileWriter::knows).
struct QueueFileEntry {
  std::string sessionId;
  std::string id;
  std::optional<QueuedTurn> turn;
};

// Writes the queue file (temporary file, fsync, rename, 0600). It keeps each prompt's encoded
// record for as long as the prompt is queued: a change costs writing the file, not encoding
// every prompt again. Not synchronised: its owner serialises the calls.
class QueueFileWriter {
 public:
  explicit QueueFileWriter(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  bool knows(const std::string& sessionId, const std::string& id) const;
  // Replaces the file with these entries; the records of prompts no longer given are forgotten.
  base::Status write(const std::vector<QueueFileEntry>& entries);

 private:
  std::string path_;
  std::unordered_map<std::string, std::string> encoded_;  // by session and id
};

}  // namespace quorvane::server
