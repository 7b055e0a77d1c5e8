#pragma once
// Reading one DeepSeek Harness session log: a Zstandard stream of JSON lines, one event a line.
// Used by the index (dsh_history.h) and its tests; not part of the module's interface.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "discovery/line_file.h"
#include "discovery/message_page.h"
#include "discovery/records.h"
#include "store/session_store.h"

namespace quorvane::discovery {

inline constexpr std::string_view kDshLogName = "session.v4.jsonl.zstd";

// What the events of one log add up to while it is read.
struct DshFileState {
  bool wantMessages = false;
  std::string sessionId;  // the folder's name until a "session" event names one
  std::string workdir;
  std::string title;          // the last non-blank title event, trimmed
  std::string firstUserLine;  // the first line of the first user message
  std::string model;
  base::ZonedTime updatedAt;  // starts at the file's change time, raised by the events
  int counter = 0;            // messages made, of both roles
  std::vector<store::Message> messages;  // when no page is asked for
  std::optional<PageKeeper> page;         // else the messages the page may take
  bool skip = false;  // a delegated sub-session: never listed
};

// One event line (already trimmed, not empty) applied to `st`. A line that does not read as an
// event changes nothing; an event whose payload does not read only raises the time. Without
// `wantMessages` the lines whose payload the listing does not need are read without a tree.
void parseDshLine(DshFileState& st, std::string_view line);

// One part of a message's content.
struct TextPart {
  std::string type;
  std::string text;
};

// Reads a list of parts as a typed decoder does: absent or null is no parts; anything but an
// array whose items are objects (or null) with string (or null) "type" and "text" does not read.
bool readTextParts(const base::Json* value, std::vector<TextPart>* out);

// The text of parts of type "text", "output_text" or none: each trimmed, empty ones dropped,
// joined by "\n", trimmed.
std::string joinDshTextParts(const std::vector<TextPart>& parts);

// The row a log's state gives.
SessionSummary dshSummary(const DshFileState& st);

struct DshFileResult {
  SessionSummary summary;               // empty when skipped
  std::vector<store::Message> messages;  // only when asked for: all, or the page's
  bool skip = false;
  FileStat stat;  // the file as it was opened
  size_t totalMessages = 0;  // with messages: how many the log holds
  PageRange range;           // with a page: where its messages lie among them
};

// What one reading of a log is asked for.
struct DshReadOptions {
  bool wantMessages = false;
  std::optional<PageWindow> page;  // with messages: keep only this page's
  size_t maxLine = kUnboundedLineCap;  // longer lines are skipped
  // What the reading decompresses at most. A listing reads up to it and goes by what it read; a
  // reading for messages of a log that expands past it fails (kind kTooLarge), before any line
  // is parsed.
  int64_t maxDecoded = kHistoryReadLimit;
};

// Reads a log. Fails when the file cannot be opened (anything but a regular file included), the
// decoder cannot start, or, for messages, the log expands past the bound; damaged or cut-off
// data ends the reading with what came before.
base::Result<DshFileResult> parseDshFile(const std::string& path, const DshReadOptions& opt);
base::Result<DshFileResult> parseDshFile(const std::string& path, bool wantMessages,
                                         size_t maxLine = kUnboundedLineCap);

// Unix milliseconds as a local time; false for values a nanosecond time cannot hold.
bool unixMillisTime(int64_t ms, base::ZonedTime* out);

}  // namespace quorvane::discovery
