#pragma once
// The row of every session file a reader has read, reused while the file's change time and size
// stay the same, and which file holds which session id. Shared by the readers whose listing reads
// each changed file whole.

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "discovery/line_file.h"
#include "discovery/records.h"
#include "discovery/walk.h"

namespace quorvane::discovery {

// What one reading of a file gave.
struct FileSummary {
  FileStat stat;  // of the file as it was opened for the reading
  SessionSummary summary;
  bool skip = false;  // never listed
};

class FileSummaryIndex {
 public:
  // Reads one file; nothing when it cannot be read (then nothing is stored: tried again next time).
  using ReadFile = std::function<std::optional<FileSummary>(const std::string& path)>;

  // The rows of `files` (read again only when changed), newest first, at most `limit` when > 0;
  // a row whose session id IsSafeSessionID refuses is never listed nor found by PathOf.
  std::vector<SessionSummary> List(const std::vector<WalkEntry>& files, int limit,
                                   const ReadFile& read);
  // The file that holds the session id, when a listing has seen it.
  std::optional<std::string> PathOf(const std::string& id) const;

 private:
  // Held only while a field below is read or written: never while a file is read, so two tasks
  // may read one file at once (the later store wins).
  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, std::string> byID_ GUARDED_BY(mu_);  // session id -> file path
  // file path -> its last reading
  std::unordered_map<std::string, FileSummary> cached_ GUARDED_BY(mu_);
};

}  // namespace quorvane::discovery
