#include "server/status/diagnostics.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "server/approvals/approval_broker.h"
#include "server/routing/console_rows.h"
#include "server/pairing/pairing.h"
#include "server/runs/run_registry.h"
#include "server/settings/settings.h"

namespace quorvane::server {
namespace {

// Set while the program starts (static initialisation), so it stands for the process's start.
const base::SteadyClock::time_point kProcessStart = base::SteadyClock::now();

constexpr const char* kGOOS = "linux";
#if defined(__x86_64__)
constexpr const char* kGOARCH = "amd64";
#elif defined(__aarch64__)
constexpr const char* kGOARCH = "arm64";
#elif defined(__i386__)
constexpr const char* kGOARCH = "386";
#elif defined(__arm__)
constexpr const char* kGOARCH = "arm";
#else
constexpr const char* kGOARCH = "unknown";
#endif

base::Json logsJson(const std::vector<DiagLogEntry>& entries) {
  base::Json list = base::Json::array();
  for (const auto& e : entries) list.push_back(e.ToJson());
  return list;
}

}  // namespace

base::Json DiagnosticsSnapshot::ToJson() const {
  base::Json out = base::Json::object();
  out["deviceName"] = DeviceName;
  out["version"] = Version;
  out["goos"] = GOOS;
  out["goarch"] = GOARCH;
  out["uptimeSec"] = UptimeSec;
  if (!PairMode.empty()) out["pairMode"] = PairMode;
  if (!RelayURL.empty()) out["relayUrl"] = RelayURL;
  out["activeRuns"] = ActiveRuns;
  out["queuedTurns"] = QueuedTurns;
  out["pendingApprovals"] = PendingApprovals;
  out["allowedDirs"] = AllowedDirs;
  out["logs"] = logsJson(Logs);
  return out;
}

std::vector<DiagLogEntry> snapshotDiagLogs(const DiagLog& log) { return log.recent(); }

base::Json diagLogsJson(const DiagLog& log) {
  base::Json out = base::Json::object();
  out["logs"] = logsJson(snapshotDiagLogs(log));
  return out;
}

DiagnosticsSnapshot collectDiagnostics(const DiagnosticsDeps& d) {
  DiagnosticsSnapshot s;
  s.DeviceName = d.deviceName;
  s.Version = d.version;
  s.GOOS = kGOOS;
  s.GOARCH = kGOARCH;
  // Each area is asked under its own lock, one after another; none is held with the log's.
  s.PairMode = d.pairing.mode();
  s.RelayURL = d.settings.relay().url;
  const RunRegistry::Counts counts = d.runs.counts();
  s.ActiveRuns = counts.activeRuns;
  s.QueuedTurns = counts.queuedTurns;
  s.UptimeSec =
      std::chrono::duration_cast<std::chrono::seconds>(base::SteadyClock::now() - kProcessStart)
          .count();
  s.PendingApprovals = static_cast<int>(d.approvals.listPending().size());
  s.AllowedDirs = d.settings.allowedDirs();
  s.Logs = snapshotDiagLogs(d.log);
  return s;
}

std::vector<Route> diagnosticsRoutes(const DiagnosticsDeps& deps) {
  return {
      {"GET", "/api/v1/diagnostics", Access::kSigned,
       [deps](httpx::ResponseWriter&, httpx::Request&) -> HandlerResult {
         return Reply::JSON(collectDiagnostics(deps).ToJson());
       }},
      consoleExact("GET", "/local/logs",
                   [&diag = deps.log](httpx::ResponseWriter&, httpx::Request&) -> HandlerResult {
                     return Reply::JSON(diagLogsJson(diag));
                   }),
  };
}

}  // namespace quorvane::server
