#pragma once
// Sessions as the device API lists and opens them, whatever their source. The bridge's own
// sessions are the only source so far; the agents' own histories join later. The index keeps
// the merged list for a few seconds; every change to a session invalidates it.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"

#include "base/json.h"
#include "base/time.h"
#include "store/session_store.h"

namespace quorvane::server {

// One row of the merged session list.
struct SessionSummary {
  std::string ID;
  std::string ProviderID;
  std::string ProjectName;
  std::string Title;
  std::string Workdir;
  std::string Model;            // omitted when empty
  bool Running = false;         // omitted when false
  std::string RemoteSessionID;  // omitted when empty
  std::string Source;           // "bridge" for the bridge's own sessions
  int ArtifactCount = 0;
  base::TimePoint UpdatedAt{};

  base::Json ToJson() const;
};

// One opened session: the summary's keys, then its messages and the paging fields.
struct SessionDetail : SessionSummary {
  std::vector<store::Message> Messages;
  int TotalMessages = 0;
  int StartIndex = 0;
  bool HasMore = false;

  base::Json ToJson() const;
};

// The project name a session is listed under: the workspace's last element, or "未分组".
std::string projectNameOf(const std::string& workdir);

class RunRegistry;

class SessionsIndex {
 public:
  struct Deps {
    std::shared_ptr<store::SessionStore> store;
    const RunRegistry& runs;  // the running marks
  };
  explicit SessionsIndex(Deps deps) : deps_(std::move(deps)) {}

  // A session by id, whatever its source; nothing when unknown.
  std::optional<SessionDetail> loadAnySession(const std::string& id) const;
  // Every session, newest first (cached for a few seconds).
  std::vector<SessionSummary> listMergedSessions();
  void invalidateSessionsCache();

 private:
  Deps deps_;
  // Lets one rebuild of the merged list run at a time; taken before mu_, never while holding it.
  std::mutex fetchMu_;
  mutable std::shared_mutex mu_;  // guards cache_ and builtAt_
  std::vector<SessionSummary> cache_;
  base::SteadyClock::time_point builtAt_{};  // the zero time is stale
};

}  // namespace quorvane::server
