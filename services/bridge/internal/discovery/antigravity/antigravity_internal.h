#pragma once
// The pieces of the Antigravity reader: the layout of its files, the transcript record, the
// summary database's two queries, the listing's metadata cache and the transcript cache.
// Shared by antigravity_*.cpp, their tests and the fuzz target; not for other modules.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "discovery/line_file.h"
#include "discovery/records.h"
#include "store/session_store.h"

namespace quorvane::discovery {

inline constexpr std::string_view kAntigravityProviderID = "antigravity";
inline constexpr std::string_view kAgyRunningStatus = "CASCADE_RUN_STATUS_RUNNING";
// A transcript changed this recently marks its session running.
inline constexpr std::chrono::seconds kAgyActiveWindow{12};
// A metadata entry is reused this long while its transcript is unchanged.
inline constexpr std::chrono::seconds kAgyMetaFresh{120};
// The summary database may be locked by Antigravity; a query waits this long, then gives up.
inline constexpr int kAgyBusyTimeoutMillis = 2000;
// How often (in steps of the database's program) a running query checks its deadline.
inline constexpr int kAgyProgressSteps = 1000;
// The longest string, blob or row that a query of the summary database may build: the file is
// another program's, and its schema may hold views that make values of any size.
inline constexpr int kAgyDBValueBytes = 1 << 20;
// A row whose read columns run past this many bytes each is no summary and is passed over.
inline constexpr int kAgyDBColumnBytes = 64 << 10;
inline constexpr size_t kAgyTranscriptCacheSize = 12;
inline constexpr size_t kAgyTitleLines = 40;
inline constexpr size_t kAgyModelLines = 60;
inline constexpr size_t kAgyPeekLineLimit = 4 << 20;
inline constexpr size_t kAgyTitleLimit = 36;

// ---- layout ----

// The folder of one conversation: the brain directory joined with its id.
std::string agySessionDir(const std::string& brainDir, const std::string& id);
// "<session folder>/.system_generated/logs/transcript.jsonl".
std::string agyTranscriptPath(const std::string& sessionDir);
// "conversation_summaries.db" in the brain directory's parent folder.
std::string agySummaryDBPath(const std::string& brainDir);
// "Antigravity " and the first 8 bytes of the id.
std::string agyFallbackTitle(const std::string& id);
// The transcript changed less than the active window ago.
bool agyRecentlyChanged(base::TimePoint mtime, base::TimePoint now);

// ---- transcript records ----

// One line of a transcript; every key is text and may be empty.
struct AgyRecord {
  std::string type;  // "USER_INPUT", "PLANNER_RESPONSE", or another kind that is passed over
  std::string content;
  std::string model;
  std::string createdAt;
};

// The record on one line, or nothing for a line that is not a JSON object or holds one of the
// four keys with a value of another type.
std::optional<AgyRecord> parseAntigravityRecord(std::string_view line);
// The text between the first "<USER_REQUEST>" and the next "</USER_REQUEST>" (or the end), or
// the whole content when it has no opening tag; trimmed either way.
std::string extractUserRequest(std::string_view content);

// The first user request of the first 40 lines (cut to a title) when `wantTitle`, and the last
// model named in the first 60 lines. An unreadable transcript gives two empty texts.
struct AgyPeek {
  std::string title;
  std::string model;
};
AgyPeek peekAntigravityTranscript(const std::string& path, bool wantTitle);
std::string firstAntigravityTitle(const std::string& path);
std::string latestAntigravityModel(const std::string& path);

// ---- the summary database ----

struct AgySummaryRow {
  std::string ID;
  std::string Title;  // trimmed
  std::string ProjectName;
  std::string Workdir;
  bool Running = false;
  base::ZonedTime UpdatedAt;
};

// The listed conversations (top level, not killed), last changed first, at most n rows (40 when
// n <= 0). Rows whose id cannot name a folder are passed over. Empty on any failure, including a
// database that stays locked for longer than the busy timeout and a query that runs past
// agySummaryQueryTimeout (the listing then falls back to the folders).
std::vector<AgySummaryRow> queryAntigravitySummaries(const std::string& brainDir, int n);
// The row of one conversation; nothing when there is none or it cannot be read.
std::optional<AgySummaryRow> queryAntigravitySummaryByID(const std::string& brainDir,
                                                         const std::string& id);

// The working directory and project name from the text of a JSON array of URIs (its first);
// an unusable text gives an empty directory and "未分组".
struct AgyWorkspace {
  std::string workdir;
  std::string projectName;
};
AgyWorkspace parseWorkspaceURIs(std::string_view text);
// The last-modified column: a text in one of the accepted layouts keeps its zone; anything else
// (a number, null, an unreadable text: nullopt or the text) gives `now`.
base::ZonedTime parseDBTime(const std::optional<std::string>& text, base::TimePoint now);

// ---- the listing ----

struct AgyMeta {
  std::string title;
  std::string model;
  int artifactCount = 0;
};
// The listing's title, model and artifact count of one session folder, from the cache while the
// transcript's change time is unchanged and the entry is fresh.
AgyMeta cachedAntigravityMeta(const std::string& sessionDir, const std::string& transcript,
                              base::TimePoint trMtime, bool wantTitle);
// Every session folder with a transcript, newest transcript first, at most n (all when n <= 0).
std::vector<SessionSummary> listAntigravityFallback(const std::string& brainDir, int n);

// ---- transcripts ----

// Where a reading of one transcript stands.
struct AgyTranscriptState {
  int64_t offset = 0;  // just past the last newline read
  int nextIdx = 0;     // message counter reached
  std::vector<store::Message> msgs;
  std::string title;
  std::string model;
};

// Reads the open transcript on from `state.offset` (from its start when the offset lies past
// the file's end, with no messages and the counter at 0; title and model stay). Only lines that
// end in "\n" are taken; a last line without one is left for a later reading.
AgyTranscriptState parseAntigravityTranscriptFromOffset(const OpenFile& file,
                                                        AgyTranscriptState state);

struct AgyTranscript {
  std::vector<store::Message> msgs;
  std::string title;
  std::string model;
  FileStat stat;  // of the version read (fstat at open); the caller's stat when unreadable
};
// The messages, title and model of a transcript, from the cache when `st` matches the cached
// version; a grown transcript is read on from where the previous reading stopped. A transcript
// that cannot be opened gives nothing and is not cached.
AgyTranscript parseAntigravityTranscriptCached(const std::string& path, const FileStat& st);
// The lock of one transcript path (made on first use, never removed), held while the transcript
// is read into the cache.
base::Mutex& transcriptPathLock(const std::string& path);

}  // namespace quorvane::discovery
