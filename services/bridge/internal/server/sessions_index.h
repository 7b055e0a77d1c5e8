#pragma once
// Sessions as the device API lists and opens them, whatever their source. The bridge's own
// sessions are the only source so far; the agents' own histories join later.

#include <string>
#include <vector>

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

}  // namespace quorvane::server
