#pragma once
// WorkBuddy's transcripts, read only: the listing and the opening of one session.
//
// Each session is one "*.jsonl" file (any case) somewhere below the projects folder. The index
// keeps the row of every transcript it read, reused while the file's change time and size stay
// the same, and remembers which file holds which session id.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "discovery/file_history.h"
#include "discovery/line_file.h"
#include "discovery/source.h"
#include "discovery/summary_index.h"
#include "discovery/walk.h"

namespace quorvane::discovery {

class WorkBuddyIndex : public HistorySource {
 public:
  explicit WorkBuddyIndex(std::string root);
  std::vector<SessionSummary> List(int limit) override;
  // Fails with "invalid session id", "workbuddy session not found: <id>" (also for a transcript
  // without a title), or the open error of a file that vanished or cannot be read.
  base::Result<SessionDetail> Load(const std::string& id) override;
  // The transcript's row as the listing reads it, no message built.
  base::Result<SessionDetail> Describe(const std::string& id) override;
  const std::string& rootDir() const { return history_.rootDir(); }

 private:
  FileHistory history_;
};

// "<home>/.workbuddy/projects", or "" when the home folder is unknown.
std::string DefaultWorkBuddyProjectsDir();

// An index over `root`, or over DefaultWorkBuddyProjectsDir() when `root` is blank.
std::shared_ptr<WorkBuddyIndex> NewWorkBuddyIndex(const std::string& root);

// The transcripts below `root`, in name order, folders read down to 6 levels below it.
std::vector<WalkEntry> walkWorkBuddyJSONL(const std::string& root);

}  // namespace quorvane::discovery
