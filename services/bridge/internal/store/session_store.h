#pragma once
// The bridge's own sessions (source "bridge") with their whole message history, in memory and in
// `sessions.json` of the data directory. Sessions that agents keep themselves are not stored
// here; the records below are also the message form used for those.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"

namespace quorvane::store {

// Limits of the stored trace, in Unicode code points (texts) and entries (steps).
inline constexpr size_t kMaxToolSteps = 24;
inline constexpr size_t kMaxToolName = 80;
inline constexpr size_t kMaxToolSummary = 240;
inline constexpr size_t kMaxThought = 2400;
inline constexpr size_t kMaxTitle = 36;
// The most bytes of a message's text that are stored: past any prompt a device may send and any
// answer an agent writes for reading, small enough that a few such messages keep the file (which
// every save rewrites whole) affordable. A longer text is cut at a character boundary and ends
// with tooLongNote().
inline constexpr size_t kMaxMessageBytes = 1 << 20;
// The most bytes of sessions.json that a start reads: the file has no bound of its own (each
// message has), so it gets more room than the other data-folder files.
inline constexpr size_t kSessionsFileLimit = size_t{1} << 30;
// The note at the end of a message cut to kMaxMessageBytes.
std::string tooLongNote();

// One tool use within a message.
struct ToolStep {
  std::string ToolName;  // never empty once stored
  std::string Summary;   // omitted from JSON when empty

  base::Json ToJson() const;
  bool operator==(const ToolStep&) const = default;
};

// One message of a session.
struct Message {
  std::string ID;                   // "m_" + Unix nanoseconds of appending
  std::string Role;                 // "user" or "assistant"
  std::string Content;              // stored whole up to kMaxMessageBytes
  std::string Thought;              // omitted when empty
  std::vector<ToolStep> ToolSteps;  // omitted when empty
  // Discovered messages keep the zone of the agent's record; the bridge's own are local.
  base::ZonedTime CreatedAt;

  base::Json ToJson() const;
  static base::Result<Message> FromJson(const base::Json& value);
};

// One of the bridge's own sessions.
struct Session {
  std::string ID;  // "s_" + Unix nanoseconds of creation
  std::string ProviderID;
  std::string ProjectName;  // omitted when empty
  std::string Title;
  std::string Workdir;
  std::string Model;            // omitted when empty
  std::string RemoteSessionID;  // omitted when empty
  base::TimePoint CreatedAt{};
  base::TimePoint UpdatedAt{};
  std::vector<Message> Messages;  // oldest first
  // The file held null for the messages; written back as null until a message is appended.
  bool MessagesNull = false;

  base::Json ToJson() const;
  static base::Result<Session> FromJson(const base::Json& value);
};

class SessionStore {
 public:
  // Opens the store on `path` (sessions.json). Never fails: a missing, unreadable or corrupt
  // file gives an empty store; an unreadable or corrupt one is moved aside before the first
  // write, so nothing in it is lost.
  static base::Result<std::shared_ptr<SessionStore>> NewSessionStore(std::string path);

  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Copies of all sessions without their messages, most recently updated first.
  std::vector<Session> List() const;
  // A copy of the session with a copy of its messages.
  std::optional<Session> Get(std::string_view id) const;
  // The new session as stored. An empty title gets the form "<provider> · HH:MM". When the file
  // cannot be written the session is not kept and the write's error is returned (the file stays
  // as it was); a store without a file keeps it in memory.
  base::Result<Session> CreateSession(const std::string& providerID, const std::string& title,
                                      const std::string& workdir, const std::string& model);
  // As CreateSession for callers with no use for a failed write (tests): the session is then
  // kept in memory only.
  Session Create(const std::string& providerID, const std::string& title,
                 const std::string& workdir, const std::string& model);
  base::Status AppendMessage(std::string_view id, const std::string& role,
                             const std::string& content, const std::string& remoteId);
  base::Status AppendAssistantMessage(std::string_view id, const std::string& content,
                                      const std::string& remoteId, const std::string& thought,
                                      const std::vector<ToolStep>& steps);
  base::Status appendMessageWithTrace(std::string_view id, const std::string& role,
                                      const std::string& content, const std::string& remoteId,
                                      const std::string& thought,
                                      const std::vector<ToolStep>& steps);
  base::Status SetRemoteSessionID(std::string_view id, const std::string& remoteId);
  void Delete(std::string_view id);

  // Tests only: replace the rename of the temporary file over the store file, and the clock.
  void SetRenameForTest(std::function<int(const char* from, const char* to)> fn);
  void SetClockForTest(std::function<base::TimePoint()> now);

 private:
  struct Private {};

 public:
  SessionStore(Private, std::string path) : filePath_(std::move(path)) {}

 private:
  struct Entry {
    Session session;
    std::string encoded;  // the session's JSON as it stands in the file, "" when stale
  };

  void load();
  // Makes the new session and puts it into the table; the file is not written.
  Session addSessionLocked(const std::string& providerID, const std::string& title,
                           const std::string& workdir, const std::string& model) REQUIRES(mu_);
  base::Status persistLocked() REQUIRES(mu_);
  const std::string& encodedLocked(Entry& e) REQUIRES(mu_);

  base::TimePoint nowLocked() const REQUIRES_SHARED(mu_);

  const std::string filePath_;
  // held while the file is written
  mutable base::SharedMutex mu_;
  std::map<std::string, Entry, std::less<>> sessions_ GUARDED_BY(mu_);
  // the file could not be read or decoded and is not yet moved aside
  bool corrupt_ GUARDED_BY(mu_) = false;
  std::function<int(const char*, const char*)> renameFn_ GUARDED_BY(mu_);
  std::function<base::TimePoint()> clock_ GUARDED_BY(mu_);
};

// The last element of a workspace path (either separator), "" for none.
std::string deriveProjectName(std::string_view workdir);
// Whether a title is a placeholder that the first user message may replace.
bool isPlaceholderSessionTitle(std::string_view title);
// The first `limit` code points followed by "…" when the text is longer.
std::string cutText(std::string_view text, size_t limit);

}  // namespace quorvane::store
