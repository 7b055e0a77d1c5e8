#pragma once
// DeepSeek Harness's compressed session logs, read only: the listing and the opening of one session.
//
// Each session is one "session.v4.jsonl.zstd" (any case) somewhere below the sessions folder.
// A reading decompresses at most kHistoryReadLimit bytes of a log: a listing goes by what it
// read up to there, an opening fails.
// The index keeps the row of every log it read, reused while the log's change time and size
// stay the same, and remembers which log holds which session id.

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

class DshIndex : public HistorySource {
 public:
  explicit DshIndex(std::string root);
  std::vector<SessionSummary> List(int limit) override;
  // Fails with "invalid session id", "dsh session not found: <id>" (also for a delegated
  // sub-session), or the open error of a log that vanished or cannot be read.
  base::Result<SessionDetail> Load(const std::string& id) override;
  // Load's page: the log is read through once and only the page's messages are kept. A log
  // that expands past kHistoryReadLimit is opened neither way ("session too large to open").
  base::Result<SessionDetail> LoadPage(const std::string& id, const PageWindow& window) override;
  // The session's row as the listing reads it: a log past the bound is described by what the
  // bound lets through.
  base::Result<SessionDetail> Describe(const std::string& id) override;
  const std::string& rootDir() const { return history_.rootDir(); }

 private:
  FileHistory history_;
};

// "$DSH_HOME/sessions" when DSH_HOME is set and not blank (trimmed), else "<home>/.dsh/sessions",
// else "" when the home folder is unknown.
std::string DefaultDshSessionsDir();

// An index over `root`, or over DefaultDshSessionsDir() (read now) when `root` is blank.
std::shared_ptr<DshIndex> NewDshIndex(const std::string& root);

// The logs below `root`, in name order, folders read down to 6 levels below it.
std::vector<WalkEntry> walkDshSessionFiles(const std::string& root);

}  // namespace quorvane::discovery
