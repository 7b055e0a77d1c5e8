#include "server/turn_diag_log.h"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

namespace quorvane::server {
namespace {

std::mutex gDiagMu;  // guards gDiag
std::deque<diagLogEntry> gDiag;

}  // namespace

base::Json diagLogEntry::ToJson() const {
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

void recordDiagLog(diagLogEntry entry) {
  if (entry.At == base::TimePoint{}) entry.At = base::Now();
  std::lock_guard lock(gDiagMu);
  gDiag.push_back(std::move(entry));
  while (gDiag.size() > kDiagLogKeep) gDiag.pop_front();
}

std::vector<diagLogEntry> recentDiagLog() {
  std::lock_guard lock(gDiagMu);
  return {gDiag.begin(), gDiag.end()};
}

}  // namespace quorvane::server
