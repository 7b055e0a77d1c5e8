// Sessions by id and the merged session list. Only the bridge's own sessions are a source so
// far; the agents' own histories join with session discovery.

#include "server/sessions_index.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "server/run_registry.h"

namespace quorvane::server {
namespace {

// A rebuilt list is served this long before the next rebuild.
constexpr auto kSessionsCacheTTL = std::chrono::seconds(3);

// Discovered sessions carry their agent's prefix; their histories are read by session
// discovery, which is not part of this build.
constexpr std::string_view kAntigravityPrefix = "agy_";

void putSummaryKeys(base::Json& out, const SessionSummary& s) {
  out["id"] = s.ID;
  out["providerId"] = s.ProviderID;
  out["projectName"] = s.ProjectName;
  out["title"] = s.Title;
  out["workdir"] = s.Workdir;
  if (!s.Model.empty()) out["model"] = s.Model;
  if (s.Running) out["running"] = true;
  if (!s.RemoteSessionID.empty()) out["remoteSessionId"] = s.RemoteSessionID;
  out["source"] = s.Source;
  out["artifactCount"] = s.ArtifactCount;
  out["updatedAt"] = base::FormatRFC3339(s.UpdatedAt);
}

SessionSummary summaryOf(const store::Session& s) {
  SessionSummary out;
  out.ID = s.ID;
  out.ProviderID = s.ProviderID;
  out.ProjectName = projectNameOf(s.Workdir);
  out.Title = s.Title;
  out.Workdir = s.Workdir;
  out.Model = s.Model;
  out.RemoteSessionID = s.RemoteSessionID;
  out.Source = "bridge";
  out.UpdatedAt = s.UpdatedAt;
  return out;
}

}  // namespace

std::string projectNameOf(const std::string& workdir) {
  std::string name = store::deriveProjectName(workdir);
  return name.empty() ? "未分组" : name;
}

base::Json SessionSummary::ToJson() const {
  base::Json out = base::Json::object();
  putSummaryKeys(out, *this);
  return out;
}

base::Json SessionDetail::ToJson() const {
  base::Json out = base::Json::object();
  putSummaryKeys(out, *this);
  base::Json msgs = base::Json::array();
  for (const auto& m : Messages) msgs.push_back(m.ToJson());
  out["messages"] = std::move(msgs);
  out["artifacts"] = base::Json::array();
  out["totalMessages"] = TotalMessages;
  out["startIndex"] = StartIndex;
  out["hasMore"] = HasMore;
  return out;
}

std::optional<SessionDetail> SessionsIndex::loadAnySession(const std::string& id) const {
  if (base::StartsWith(id, kAntigravityPrefix)) return std::nullopt;
  // The other agents' prefixes go to the store while their indexes do not exist.
  auto s = deps_.store->Get(id);
  if (!s) return std::nullopt;
  SessionDetail d;
  static_cast<SessionSummary&>(d) = summaryOf(*s);
  d.Messages = std::move(s->Messages);
  d.Running = deps_.runs.isRunning(d.ID, d.RemoteSessionID);
  return d;
}

std::vector<SessionSummary> SessionsIndex::listMergedSessions() {
  std::lock_guard fetch(fetchMu_);
  {
    std::shared_lock lock(mu_);
    if (builtAt_ != base::SteadyClock::time_point{} &&
        base::SteadyClock::now() - builtAt_ < kSessionsCacheTTL) {
      return cache_;
    }
  }
  std::vector<SessionSummary> list;
  for (const auto& s : deps_.store->List()) list.push_back(summaryOf(s));
  for (auto& s : list) s.Running = deps_.runs.isRunning(s.ID, s.RemoteSessionID);
  std::stable_sort(
      list.begin(), list.end(),
      [](const SessionSummary& a, const SessionSummary& b) { return a.UpdatedAt > b.UpdatedAt; });
  {
    std::unique_lock lock(mu_);
    cache_ = list;
    builtAt_ = base::SteadyClock::now();
  }
  return list;
}

void SessionsIndex::invalidateSessionsCache() {
  std::unique_lock lock(mu_);
  builtAt_ = base::SteadyClock::time_point{};
}

}  // namespace quorvane::server
