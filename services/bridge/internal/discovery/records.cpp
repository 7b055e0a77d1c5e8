#include "discovery/records.h"

#include <nlohmann/json.hpp>

namespace quorvane::discovery {
namespace {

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

}  // namespace

base::Json SessionSummary::ToJson() const {
  base::Json out = base::Json::object();
  putSummaryKeys(out, *this);
  return out;
}

base::Json ArtifactItem::ToJson() const {
  base::Json out = base::Json::object();
  out["path"] = Path;
  out["name"] = Name;
  out["kind"] = Kind;
  out["size"] = Size;
  out["updatedAt"] = base::FormatRFC3339(UpdatedAt);
  return out;
}

base::Json SessionDetail::ToJson() const {
  base::Json out = base::Json::object();
  putSummaryKeys(out, *this);
  if (Messages.empty()) {
    out["messages"] = nullptr;
  } else {
    base::Json msgs = base::Json::array();
    for (const auto& m : Messages) msgs.push_back(m.ToJson());
    out["messages"] = std::move(msgs);
  }
  if (Artifacts.empty()) {
    out["artifacts"] = nullptr;
  } else {
    base::Json items = base::Json::array();
    for (const auto& a : Artifacts) items.push_back(a.ToJson());
    out["artifacts"] = std::move(items);
  }
  out["totalMessages"] = TotalMessages;
  out["startIndex"] = StartIndex;
  out["hasMore"] = HasMore;
  return out;
}

bool IsSafeSessionID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (const char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace quorvane::discovery
