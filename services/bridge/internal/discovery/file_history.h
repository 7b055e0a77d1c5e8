#pragma once
// The listing and the opening of an agent's sessions kept one per file somewhere below a root
// folder (DeepSeek Harness's logs, WorkBuddy's transcripts). The index keeps the row of every
// file it read, reused while the file's change time and size stay the same, and remembers which
// file holds which session id.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "discovery/line_file.h"
#include "discovery/message_page.h"
#include "discovery/records.h"
#include "discovery/summary_index.h"
#include "discovery/walk.h"
#include "store/session_store.h"

namespace quorvane::discovery {

class FileHistory {
 public:
  // One file read.
  struct Parsed {
    SessionSummary summary;               // empty when skipped
    std::vector<store::Message> messages;  // only when asked for
    bool skip = false;                     // not a session that is listed or opened
    FileStat stat;                         // the file as it was opened
    // Of a page's reading: how many messages the file holds, and where the page lies.
    size_t totalMessages = 0;
    PageRange range;
  };
  // A reader's whole-file result (summary, messages, skip, stat) as a Parsed.
  template <class Read>
  static base::Result<Parsed> ParsedOf(base::Result<Read> read) {
    if (!read) return base::Fail(read.error());
    Parsed out;
    out.summary = std::move(read->summary);
    out.messages = std::move(read->messages);
    out.skip = read->skip;
    out.stat = read->stat;
    return out;
  }
  struct Options {
    std::string label;  // names the agent in "<label> session not found: <id>"
    std::function<bool(const std::string& name)> wantFile;  // the session files' names
    bool skipEmpty = false;  // empty files are never opened
    std::function<base::Result<Parsed>(const std::string& path, bool wantMessages)> parse;
    // Reads one page's messages alone; without it a page is cut from the whole reading.
    std::function<base::Result<Parsed>(const std::string& path, const PageWindow& window)>
        parsePage;
  };

  FileHistory(std::string root, Options options);

  std::vector<SessionSummary> List(int limit);
  // Fails with "invalid session id", "<label> session not found: <id>" (also for a file that
  // is skipped), or the open error of a file that vanished or cannot be read.
  base::Result<SessionDetail> Load(const std::string& id);
  // One page, with the same errors.
  base::Result<SessionDetail> LoadPage(const std::string& id, const PageWindow& window);
  // The session's row as the listing reads it (no message read), with the same errors.
  base::Result<SessionDetail> Describe(const std::string& id);
  // The session files below `root`, in name order, folders read down to 6 levels below it.
  static std::vector<WalkEntry> Walk(const std::string& root,
                                     const std::function<bool(const std::string&)>& wantFile);
  const std::string& rootDir() const { return root_; }

 private:
  // The file that a listing gave for the id, or Load's errors.
  base::Result<std::string> pathOf(const std::string& id);

  std::string root_;
  Options options_;
  FileSummaryIndex files_;
};

}  // namespace quorvane::discovery
