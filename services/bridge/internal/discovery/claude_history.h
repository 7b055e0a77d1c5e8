#pragma once
// Claude Code's session files (JSON lines below ~/.claude/projects), read only: the listing and
// the opening of one session.
//
// Every file "<id>.jsonl" at most six folders below the projects folder is a session, except
// the sub-agents' "agent-*" files and empty files. The listing reads only a file's first lines
// (its header: id, working directory, first prompt as title, model) and remembers them per file
// until the file's change time or size moves; opening a session reads its whole file.

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "discovery/line_file.h"
#include "discovery/source.h"
#include "store/session_store.h"

namespace quorvane::discovery {

// What the first lines of a session file say.
struct ClaudeHeader {
  std::string id;
  std::string cwd;
  std::string title;
  std::string model;
};

// One line's content: its text, its thinking and its tool uses.
struct ClaudeBlocks {
  std::string text;
  std::string thinking;
  std::vector<store::ToolStep> toolSteps;
};

// What the whole file says.
struct ClaudeSession {
  std::string cwd;
  std::string title;
  std::string model;
  std::vector<store::Message> messages;
};

// Limits of the two reads.
inline constexpr size_t kClaudeHeaderLines = 60;
inline constexpr size_t kClaudeHeaderLineMax = size_t{4} << 20;
inline constexpr size_t kClaudeSessionLineMax = size_t{8} << 20;

// The model name to keep from a line's `message.model`, or "" (blank, or a placeholder written
// in angle brackets such as "<synthetic>").
std::string sanitizeClaudeModel(std::string_view text);

// A line's `message.content`: a plain text, or a list of "text", "thinking" and "tool_use"
// blocks (other blocks passed over). Anything else, or a list holding a block of the wrong
// shape, gives nothing.
ClaudeBlocks extractClaudeBlocks(const base::Json& content);

// The header read, fed one line at a time; `fileId` is the file's name without ".jsonl".
class ClaudeHeaderScanner {
 public:
  explicit ClaudeHeaderScanner(std::string fileId) { header_.id = std::move(fileId); }
  // False once the id, working directory, title and model are all known.
  bool Line(std::string_view line);
  const ClaudeHeader& header() const { return header_; }

 private:
  ClaudeHeader header_;
};

// The full read, fed one line at a time. Answers carry the thinking and tool uses of the
// assistant lines since the last user line; `readAt` dates a line without a readable time.
class ClaudeSessionScanner {
 public:
  explicit ClaudeSessionScanner(base::ZonedTime readAt) : readAt_(readAt) {}
  void Line(std::string_view line);
  ClaudeSession Finish() &&;

 private:
  ClaudeSession session_;
  base::ZonedTime readAt_;
  std::string pendingThinking_;
  std::vector<store::ToolStep> pendingSteps_;
  int counter_ = 0;
};

// The two reads over bytes already in memory (split into lines as a file is).
ClaudeHeader ScanClaudeHeader(std::string_view bytes, std::string fileId);
ClaudeSession ScanClaudeSession(std::string_view bytes, base::ZonedTime readAt);

// The header read of a file; `opened` gets the file's state when it was opened (stays empty when
// it could not be), which is what the header stands for.
ClaudeHeader peekClaudeHeader(const std::string& path, std::optional<FileStat>* opened = nullptr);
// The full read of a file; a file that cannot be opened gives nothing.
ClaudeSession parseClaudeSession(const std::string& path);

class ClaudeIndex : public HistorySource {
 public:
  explicit ClaudeIndex(std::string root);
  // The newest sessions: at most `limit` (all when limit <= 0), of the newest 3 × limit files.
  std::vector<SessionSummary> List(int limit) override;
  // Fails "invalid session id" for an id that is not one path element, "claude session not
  // found" for an id that no listed file gives (after a listing of 80), else with the error of
  // reading the file's information.
  base::Result<SessionDetail> Load(const std::string& id) override;
  const std::string& rootDir() const { return root_; }

 private:
  struct CachedHeader {
    FileStat stat;  // the file as it was opened for the read
    ClaudeHeader header;
  };

  std::string root_;
  // Guards byID_ and headers_; held only while they are read or written, never during a
  // file's read.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> byID_;     // session id -> file last listed
  std::unordered_map<std::string, CachedHeader> headers_;  // path -> its header
};

// An index over `root`, or over the agent's default folder when `root` is empty.
std::shared_ptr<ClaudeIndex> NewClaudeIndex(const std::string& root);

}  // namespace quorvane::discovery
