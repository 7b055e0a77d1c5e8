#pragma once
// Reading one WorkBuddy transcript: JSON lines, one record a line. Used by the index
// (workbuddy_history.h) and its tests; not part of the module's interface.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "discovery/line_file.h"
#include "discovery/records.h"
#include "store/session_store.h"

namespace quorvane::discovery {

// What the records of one transcript add up to while it is read.
struct WorkBuddyFileState {
  bool wantMessages = false;
  std::string sessionId;  // the file's name without its extension until a record names one
  std::string workdir;
  std::string title;  // the last non-blank "ai-title", trimmed
  std::string firstUserLine;
  std::string model;
  base::ZonedTime updatedAt;  // starts at the file's change time, raised by the records
  int counter = 0;            // messages made, of both roles
  std::vector<store::Message> messages;
};

// One line applied to `st`; a line that does not read as a record is passed over whole.
// Without `wantMessages` only a user message that may give the first user line is read into a
// tree; every other record is applied from its top-level keys.
void parseWorkBuddyLine(WorkBuddyFileState& st, std::string_view line);

// The text of a record's content: a string, or parts of type "text", "input_text",
// "output_text" or none; system-reminder blocks removed, trimmed, parts joined by "\n".
// Anything else (null included) gives an empty text.
std::string extractWorkBuddyText(const base::Json* content);

// `text` without its <system-reminder ...>...</system-reminder> blocks.
std::string stripSystemReminders(std::string_view text);

struct WorkBuddyFileResult {
  SessionSummary summary;               // empty when skipped
  std::vector<store::Message> messages;  // only when asked for
  bool skip = false;                     // neither a title nor a user message
  FileStat stat;                         // the file as it was opened
};

// Reads a transcript. Fails only when the file cannot be opened (anything but a regular file
// included); a read error ends the reading with what came before. Lines over `maxLine` bytes
// are skipped.
base::Result<WorkBuddyFileResult> parseWorkBuddyFile(const std::string& path, bool wantMessages,
                                                     size_t maxLine = kUnboundedLineCap);

}  // namespace quorvane::discovery
