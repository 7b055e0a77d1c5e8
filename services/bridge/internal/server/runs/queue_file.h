#pragma once
// The sessions' queued prompts on disk, in two files of the data folder:
// - "session_queues.json", an object from session id to that session's queue (the records of
//   QueuedTurn, oldest first): the queues as they stood at its last rewrite;
// - "session_queues.journal", the changes since then, one compact JSON object a line:
//   {"session": id, "add": record}, {"session": id, "remove": prompt id} or
//   {"session": id, "clear": true}.
// A change costs one appended line and an fsync; the table is rewritten (and the journal
// emptied) only once the files hold about twice what is still queued, and at a start. Applying
// a journal twice gives what applying it once gives, so a rewrite that ends before the journal
// is gone loses nothing. Prompts waiting when the bridge stops are there at its next start.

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
inline constexpr std::string_view kQueueJournalName = "session_queues.journal";
// The journal beside the queue file at `path`.
std::string queueJournalPath(const std::string& path);

using SessionQueues = std::map<std::string, std::vector<QueuedTurn>, std::less<>>;

struct LoadedQueues {
  SessionQueues queues;  // what could be read; no empty queues
  // Some of the files could not be read and were moved aside, or a journal is to be folded into
  // the table: what was read should be written back at once.
  bool rewrite = false;
};

// Reads the file at `path` and then its journal. A missing file gives no queues. A file that
// cannot be read or decoded, or that holds records which do not decode or pass the bounds a
// send has (a prompt of at most `maxPromptBytes`, kMaxQueuedTurns a session), is moved aside
// ("<name>.corrupt-<time>") with a line in the log, and whatever decoded is kept. A journal's
// last line cut off by the end of an earlier process is left out: that change was never
// announced. Never fails: a start never waits on it.
LoadedQueues loadQueueFile(const std::string& path, size_t maxPromptBytes);

// One queued prompt as the file gets it, in the file's order: its session, its id, and its
// record unless the writer has it encoded already (QueueFileWriter::knows).
struct QueueFileEntry {
  std::string sessionId;
  std::string id;
  std::optional<QueuedTurn> turn;
};

// One change of a session's queue, as the journal records it.
struct QueueChange {
  enum class Kind { kAdd, kRemove, kClear };
  Kind kind;
  std::string sessionId;
  const QueuedTurn* turn = nullptr;  // kAdd: the prompt added at the queue's end
  std::string id;                    // kRemove: the prompt that left
};

// Writes the queue file (temporary file, fsync, rename, 0600) and its journal (appended lines,
// each fsynced, 0600). It keeps each prompt's encoded record for as long as the prompt is
// queued: a rewrite costs writing the file, not encoding every prompt again. Not synchronised:
// its owner serialises the calls.
class QueueFileWriter {
 public:
  explicit QueueFileWriter(std::string path);
  const std::string& path() const { return path_; }
  bool knows(const std::string& sessionId, const std::string& id) const;
  // Appends the change to the journal. When that fails the journal is left as it was (or, when
  // it could not be cut back, wantsRewrite() says so).
  base::Status append(const QueueChange& change);
  // A rewrite is due: the files hold twice what is queued, or a failed write left them behind
  // the queues.
  bool wantsRewrite() const;
  // Replaces the file with these entries and removes the journal; the records of prompts no
  // longer given are forgotten.
  base::Status write(const std::vector<QueueFileEntry>& entries);

 private:
  std::string path_;
  std::string journalPath_;
  std::unordered_map<std::string, std::string> encoded_;  // by session and id
  // The bytes of each queued prompt's record, by session and id; their sum; and the bytes the
  // two files hold now.
  std::map<std::string, std::unordered_map<std::string, size_t>, std::less<>> sizes_;
  size_t liveBytes_ = 0;
  size_t fileBytes_ = 0;
  bool behind_ = true;  // the files do not hold the queues (nothing written yet, or a failure)
};

}  // namespace quorvane::server
