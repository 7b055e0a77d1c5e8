#pragma once
// The records every session travels in, whatever keeps it: a row of the merged list, one opened
// session with its messages, and one artifact file. Also the id scheme that names a session's
// source.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "store/session_store.h"

namespace quorvane::discovery {

// Id prefixes of the discovered sources; an id with none of them belongs to the bridge's store.
inline constexpr std::string_view kAntigravityPrefix = "agy_";
inline constexpr std::string_view kCodexPrefix = "cdx_";
inline constexpr std::string_view kClaudePrefix = "cld_";
inline constexpr std::string_view kDshPrefix = "dsh_";
inline constexpr std::string_view kWorkBuddyPrefix = "wb_";

// One row of the merged session list.
struct SessionSummary {
  std::string ID;
  std::string ProviderID;
  std::string ProjectName;  // always written
  std::string Title;
  std::string Workdir;          // always written
  std::string Model;            // omitted when empty
  bool Running = false;         // omitted when false
  std::string RemoteSessionID;  // omitted when empty
  std::string Source;           // "bridge", "local", "dsh" or "workbuddy"
  int ArtifactCount = 0;        // always written
  base::ZonedTime UpdatedAt;

  base::Json ToJson() const;
};

// One artifact file of an Antigravity session.
struct ArtifactItem {
  std::string Path;  // relative to the session folder, "/" between elements
  std::string Name;
  std::string Kind;  // "doc", "image" or "video"
  int64_t Size = 0;
  base::ZonedTime UpdatedAt;

  base::Json ToJson() const;
};

// One opened session: the summary's keys in the same object, then its messages, artifacts and
// the paging fields (left at 0, 0, false by the loaders; the detail routes set them).
struct SessionDetail : SessionSummary {
  std::vector<store::Message> Messages;  // null in JSON when empty
  std::vector<ArtifactItem> Artifacts;   // null in JSON when empty
  int TotalMessages = 0;
  int StartIndex = 0;
  bool HasMore = false;

  base::Json ToJson() const;
};

// A session id that may name a file or folder and travel in a request's path: one path element,
// not empty, not "." or "..", without "/", "\" or a control character (NUL, a newline, ...).
// Loaders refuse any other id with "invalid session id", and no history lists one.
bool IsSafeSessionID(std::string_view id);

}  // namespace quorvane::discovery
