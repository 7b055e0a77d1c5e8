#pragma once
// Codex's session files (JSON lines below ~/.codex/sessions), read only: the listing and the
// opening of one session.
//
// Each session is one "*.jsonl" file of records {timestamp, type, payload}. The listing reads
// only the first lines of the newest files (id, working directory, title, model) and keeps
// what it read per file; the opening reads at most the file's last 4 MiB and turns its
// records into messages, each answer carrying the reasoning and tool calls that led to it.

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
#include "discovery/line_file.h"
#include "discovery/source.h"
#include "store/session_store.h"

namespace quorvane::discovery {

// Limits of the readings.
inline constexpr int kCodexWalkDepth = 6;
inline constexpr size_t kCodexHeaderLines = 200;
inline constexpr size_t kCodexHeaderLineMax = size_t{4} << 20;
inline constexpr size_t kCodexIndexLineMax = size_t{2} << 20;
inline constexpr size_t kCodexTailBytes = size_t{4} << 20;
inline constexpr size_t kCodexDetailLineMax = size_t{8} << 20;
inline constexpr size_t kCodexMaxMessages = 120;
inline constexpr size_t kCodexDetailCacheSize = 8;
inline constexpr size_t kCodexRunningTailBytes = 16384;

// What the first lines of a session file say of it.
struct CodexHeader {
  std::string id;
  std::string cwd;
  std::string title;
  std::string model;
  bool skip = false;  // a session that is never listed (a sub-agent's, or an unreadable file)
};

// The id, working directory, title and model from the first 200 lines of the file; a file
// that cannot be opened gives skip. `opened`, when given, receives the file's fstat (left
// untouched when the open fails).
CodexHeader peekCodexHeader(const std::string& path, FileStat* opened = nullptr);
// The same over a file's bytes, from its beginning.
CodexHeader peekCodexHeaderBytes(std::string_view bytes);
// The header read over an open session file, from its beginning.
CodexHeader peekCodexHeaderOpen(const OpenFile& file);

// Session id -> name, from "session_index.jsonl" in `folder` (a later line wins); empty when
// the file cannot be read.
std::unordered_map<std::string, std::string> loadCodexIndexNames(const std::string& folder);

// The role and text of a "message" item of a user or the assistant (system blocks dropped);
// both empty for any other payload.
struct CodexMsg {
  std::string role;
  std::string text;
};
CodexMsg extractCodexMsg(const base::Json& payload);

// A text that the agent itself put into the conversation (instructions, context blocks).
bool isCodexSystemBlock(std::string_view text);
// A text that is no title: blank, "guardian review" or a system block.
bool isInternalCodexTitle(std::string_view text);

// Whether the agent is still working on the session: the file changed within the last 25
// seconds (`changed` as the caller saw it) and its last record is not the end of a turn.
bool isCodexFileRunning(const std::string& path, base::TimePoint changed);
// The last part of the rule: the last record of `tail` that parses decides.
bool codexTailShowsRunning(std::string_view tail);

// The thought text or the tool step of one "response_item" payload; neither for others.
struct CodexTrace {
  std::string thought;
  std::optional<store::ToolStep> step;
};
CodexTrace extractCodexTrace(const base::Json& payload);

// A session file read into messages.
struct CodexSessionText {
  std::string cwd;
  std::string title;
  std::string model;
  std::vector<store::Message> msgs;
};

// Turns a file's lines into messages, given the working directory, title and model known so
// far (which it updates). Lines are fed in order; Finish gives the result.
class CodexMessageScanner {
 public:
  CodexMessageScanner(std::string cwd, std::string title, std::string model);
  void Feed(std::string_view line);
  CodexSessionText Finish() &&;

 private:
  CodexSessionText out_;
  std::string pendingThought_;
  std::vector<store::ToolStep> pendingSteps_;
  int counter_ = 0;
};

// The messages of the lines of a file, given what its header said.
CodexSessionText scanCodexMessages(const std::vector<std::string_view>& lines,
                                   std::string cwd, std::string title, std::string model);

// Reads a session file: its header, then at most its last 4 MiB, the last 120 messages kept.
// `opened`, when given, receives the fstat taken at open (unchanged when the open fails).
CodexSessionText parseCodexSession(const std::string& path, FileStat* opened = nullptr);
// The same over a whole file's bytes in memory (no tail cut; the last 120 messages kept).
CodexSessionText parseCodexSessionBytes(std::string_view bytes);

// parseCodexSession through the process-wide cache of the last 8 files read; `st` is the
// file's stat as the caller took it. `used` receives the stat that the result stands for.
CodexSessionText parseCodexSessionCached(const std::string& path, const FileStat& st,
                                         FileStat* used = nullptr);
// How many times a session file was parsed (not served from the cache) in this process.
uint64_t CodexDetailParses();

class CodexIndex : public HistorySource {
 public:
  explicit CodexIndex(std::string root);
  std::vector<SessionSummary> List(int limit) override;
  base::Result<SessionDetail> Load(const std::string& id) override;
  const std::string& rootDir() const { return root_; }

 private:
  struct HeaderEntry {
    FileStat stat;  // the file as it was read
    CodexHeader header;
  };
  std::optional<std::string> pathOf(const std::string& id) const;
  // The folder that holds the session index: the parent of the sessions folder.
  std::string indexFolder() const;

  std::string root_;
  // Never held while a file is read.
  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, std::string> byID_ GUARDED_BY(mu_);  // session id -> its file
  // file -> its header read
  std::unordered_map<std::string, HeaderEntry> headers_ GUARDED_BY(mu_);
};

// An index over `root`, or over the agent's default folder when `root` is empty.
std::shared_ptr<CodexIndex> NewCodexIndex(const std::string& root);

}  // namespace quorvane::discovery
