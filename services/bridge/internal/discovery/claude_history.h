#pragma once
// Claude Code's session files (JSON lines below ~/.claude/projects), read only: the listing and
// the opening of one session.
//
// Every file "<id>.jsonl" at most six folders below the projects folder is a session, except
// the sub-agents' "agent-*" files and empty files. The listing reads only a file's first lines
// (its header: id, working directory, first prompt as title, model) and remembers them per file
// until the file's change time or size moves. Opening a whole session reads its whole file, once:
// what it built serves later openings of the unchanged file from a small cache bounded by bytes.
// Opening one page reads the file once for its message map (where each message's line ends, and
// the session's working directory, title and model; no message is built), kept while the file
// stays the same, and then only the lines of the page.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "discovery/file_cache.h"
#include "discovery/line_file.h"
#include "discovery/message_page.h"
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
  bool tooLarge = false;  // the file was larger than kHistoryReadLimit: nothing was read
};

// Where each message of a session file ends, and what the whole file says besides its messages:
// what the opening of one page needs.
struct ClaudeMessageMap {
  std::string cwd;
  std::string title;
  std::string model;
  std::vector<int64_t> ends;  // per message, oldest first: the offset just past its line
};

// Limits of the two reads.
inline constexpr size_t kClaudeHeaderLines = 60;
inline constexpr size_t kClaudeHeaderLineMax = size_t{4} << 20;
inline constexpr size_t kClaudeSessionLineMax = size_t{8} << 20;
// What the opened sessions kept for their next opening may hold, counted as their texts' bytes.
inline constexpr size_t kClaudeSessionCacheBytes = size_t{32} << 20;
// What the message maps kept for the next opening of a page may hold (8 bytes a message).
inline constexpr size_t kClaudeMapCacheBytes = size_t{4} << 20;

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
// Lines are read by a fast parser that leaves to the JSON library only the lines it cannot be
// sure of; `treeOnly` reads every line with the library, the reading the fast one agrees with.
// A read may begin just past the line of a message (where no trace is pending): `counted` is
// the number of messages before it, which numbers the messages that follow.
class ClaudeSessionScanner {
 public:
  explicit ClaudeSessionScanner(base::ZonedTime readAt, bool treeOnly = false, int counted = 0)
      : readAt_(readAt), treeOnly_(treeOnly), counter_(counted) {}
  void Line(std::string_view line);
  // Messages built so far.
  size_t messages() const { return session_.messages.size(); }
  ClaudeSession Finish() &&;

 private:
  ClaudeSession session_;
  base::ZonedTime readAt_;
  bool treeOnly_ = false;
  std::string pendingThinking_;
  std::vector<store::ToolStep> pendingSteps_;
  int counter_ = 0;
};

// The message map's read, fed one line at a time: the full read's reading of each line, with
// no message built and no tool summarised.
class ClaudeMapScanner {
 public:
  void Line(const discovery::Line& line);
  ClaudeMessageMap Finish() && { return std::move(map_); }

 private:
  ClaudeMessageMap map_;
};

// The two reads over bytes already in memory (split into lines as a file is).
ClaudeHeader ScanClaudeHeader(std::string_view bytes, std::string fileId);
ClaudeSession ScanClaudeSession(std::string_view bytes, base::ZonedTime readAt,
                                bool treeOnly = false);

// The header read of a file; `opened` gets the file's state when it was opened (stays empty when
// it could not be), which is what the header stands for.
ClaudeHeader peekClaudeHeader(const std::string& path, std::optional<FileStat>* opened = nullptr);
// The full read of a file; a file that cannot be opened gives nothing, one larger than
// kHistoryReadLimit nothing but `tooLarge`. `opened`, when given, receives the file's state at
// open (left untouched when the open fails).
ClaudeSession parseClaudeSession(const std::string& path, FileStat* opened = nullptr,
                                 bool treeOnly = false);

// The message map of a file (empty for one that cannot be read), and its bytes in memory.
ClaudeMessageMap mapClaudeSession(const OpenFile& file);
ClaudeMessageMap MapClaudeSession(std::string_view bytes);
size_t messageMapBytes(const ClaudeMessageMap& map);
// The messages [range.start, range.end) of the file that `map` was made from: only the lines
// from the end of the message before the page to the end of the page's last message are read.
std::vector<store::Message> readClaudePage(const OpenFile& file, const ClaudeMessageMap& map,
                                           PageRange range, base::ZonedTime readAt);
// How many bytes of the file that reading takes.
int64_t claudePageBytes(const ClaudeMessageMap& map, PageRange range);

// Parsed sessions kept by path for their next opening while the file stays the same (change
// time, size and identity), the least recently used dropped first once their bytes pass
// `maxBytes`; a session larger than that is not kept. Safe to use from any number of threads.
class ClaudeSessionCache {
 public:
  explicit ClaudeSessionCache(size_t maxBytes = kClaudeSessionCacheBytes) : kept_(maxBytes) {}
  // The session of `path` as the file `st` describes; parsed (and kept) when not kept already.
  std::shared_ptr<const ClaudeSession> Get(const std::string& path, const FileStat& st);
  uint64_t parses() const { return parses_.load(); }
  size_t bytes() const { return kept_.bytes(); }

 private:
  FileCache<ClaudeSession> kept_;
  std::atomic<uint64_t> parses_{0};
};

class ClaudeIndex : public HistorySource {
 public:
  explicit ClaudeIndex(std::string root);
  // The newest sessions: at most `limit` (all when limit <= 0), of the newest 3 × limit files.
  std::vector<SessionSummary> List(int limit) override;
  // Fails "invalid session id" for an id that is not one path element, "claude session not
  // found" for an id that no listed file gives (after a listing of 80), "session too large to
  // open" for a file larger than kHistoryReadLimit, else with the error of reading the file's
  // information.
  base::Result<SessionDetail> Load(const std::string& id) override;
  // Load's page, from the file's message map and the page's own lines; "session too large to
  // open" when those lines pass kHistoryReadLimit.
  base::Result<SessionDetail> LoadPage(const std::string& id, const PageWindow& window) override;
  // The session's keys from the file's message map (a file of any size): the same keys as Load's
  // and LoadPage's, no message built.
  base::Result<SessionDetail> Describe(const std::string& id) override;
  const std::string& rootDir() const { return root_; }
  const ClaudeSessionCache& sessions() const { return sessions_; }
  // How many times a file was read for its message map.
  uint64_t mapReads() const { return mapReads_.load(); }

 private:
  struct CachedHeader {
    FileStat stat;  // the file as it was opened for the read
    ClaudeHeader header;
  };

  // The file that a listing gave for the id; "claude session not found" when none did.
  base::Result<std::string> pathOf(const std::string& id);
  // The file's message map, from the cache while the file stays the same.
  std::shared_ptr<const ClaudeMessageMap> messageMap(const std::string& path, const OpenFile& file);
  // The detail's summary keys (every key but the messages and the paging fields).
  SessionDetail detailOf(const std::string& id, const std::string& cwd, const std::string& title,
                         const std::string& model, const FileStat& st) const;

  std::string root_;
  // Held only while byID_ or headers_ is read or written, never during a file's read.
  mutable base::SharedMutex mu_;
  // session id -> file last listed
  std::unordered_map<std::string, std::string> byID_ GUARDED_BY(mu_);
  std::unordered_map<std::string, CachedHeader> headers_ GUARDED_BY(mu_);  // path -> its header
  ClaudeSessionCache sessions_;
  FileCache<ClaudeMessageMap> maps_{kClaudeMapCacheBytes};
  std::atomic<uint64_t> mapReads_{0};
};

// An index over `root`, or over the agent's default folder when `root` is empty.
std::shared_ptr<ClaudeIndex> NewClaudeIndex(const std::string& root);

}  // namespace quorvane::discovery
