#pragma once
// The diagnostics: the recent turns of the diagnostics log together with a snapshot of the
// bridge's state, for the console (GET /local/logs) and devices (GET /api/v1/diagnostics).

#include <string>
#include <vector>

#include "base/json.h"
#include "server/routing/route_table.h"
#include "server/turns/turn_diag_log.h"

namespace quorvane::server {

class ApprovalBroker;
class Pairing;
class RunRegistry;
class Settings;

struct DiagnosticsSnapshot {
  std::string DeviceName;
  std::string Version;
  std::string GOOS;    // "linux"
  std::string GOARCH;  // "amd64", "arm64", ...
  int64_t UptimeSec = 0;
  std::string PairMode;  // omitted when empty
  std::string RelayURL;  // omitted when empty
  int ActiveRuns = 0;
  int QueuedTurns = 0;
  int PendingApprovals = 0;
  std::vector<std::string> AllowedDirs;
  std::vector<DiagLogEntry> Logs;  // an empty list, never null

  base::Json ToJson() const;
};

struct DiagnosticsDeps {
  std::string deviceName;
  std::string version;
  Settings& settings;
  Pairing& pairing;
  const RunRegistry& runs;
  const ApprovalBroker& approvals;
  const DiagLog& log;
};

DiagnosticsSnapshot collectDiagnostics(const DiagnosticsDeps& d);
// The kept entries of the log, oldest first.
std::vector<DiagLogEntry> snapshotDiagLogs(const DiagLog& log);
// {"logs": [...]}
base::Json diagLogsJson(const DiagLog& log);

// GET /api/v1/diagnostics (sealed) and the console's GET /local/logs.
std::vector<Route> diagnosticsRoutes(const DiagnosticsDeps& deps);

}  // namespace quorvane::server
