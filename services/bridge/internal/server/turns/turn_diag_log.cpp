#include "server/turns/turn_diag_log.h"

#include <nlohmann/json.hpp>

namespace quorvane::server {

base::Json DiagLogEntry::ToJson() const {
  base::Json out = base::Json::object();
  out["at"] = base::FormatRFC3339(At);
  out["action"] = Action;
  if (!SessionID.empty()) out["sessionId"] = SessionID;
  if (!Provider.empty()) out["provider"] = Provider;
  if (!Model.empty()) out["model"] = Model;
  if (!Effort.empty()) out["effort"] = Effort;
  if (ElapsedMs != 0) out["elapsedMs"] = ElapsedMs;
  out["ok"] = OK;
  if (!Error.empty()) out["error"] = Error;
  return out;
}

void DiagLog::record(DiagLogEntry entry) {
  if (entry.At == base::TimePoint{}) entry.At = base::Now();
  base::MutexLock lock(mu_);
  entries_.push_back(std::move(entry));
  while (entries_.size() > kDiagLogKeep) entries_.pop_front();
}

std::vector<DiagLogEntry> DiagLog::recent() const {
  base::MutexLock lock(mu_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace quorvane::server
