#include "base/timing.h"

#include <charconv>
#include <string>

#include "base/strings.h"

namespace quorvane::base {
namespace {

TimingTable gTiming;

struct Field {
  std::string_view name;
  Millis TimingTable::*member;
};

// The one list of fields that can be overridden by name: add new fields here (one line each).
#define QV_TIMING_FIELD(name) Field{#name, &TimingTable::name}
constexpr Field kFields[] = {
    QV_TIMING_FIELD(pairCodeLifetime),   QV_TIMING_FIELD(httpReadHeader),
    QV_TIMING_FIELD(httpIdle),           QV_TIMING_FIELD(httpWriteStall),
    QV_TIMING_FIELD(httpReadBody),       QV_TIMING_FIELD(httpReadBodyPerMiB),
    QV_TIMING_FIELD(httpKeepAliveLinger),
    QV_TIMING_FIELD(eventKeepAlive),     QV_TIMING_FIELD(hubHeartbeat),
    QV_TIMING_FIELD(turnTimeout),        QV_TIMING_FIELD(approvalTimeout),
    QV_TIMING_FIELD(terminalTimeout),    QV_TIMING_FIELD(queueAdvanceDelay),
    QV_TIMING_FIELD(processWaitDelay),   QV_TIMING_FIELD(relayDialTimeout),
    QV_TIMING_FIELD(terminalShutdownWait), QV_TIMING_FIELD(httpShutdownDrain),
    QV_TIMING_FIELD(shutdownLimit),      QV_TIMING_FIELD(orphanScan),
    QV_TIMING_FIELD(singleInstanceShow), QV_TIMING_FIELD(lookupTimeout),
    QV_TIMING_FIELD(relayConnectTimeout), QV_TIMING_FIELD(relayBackoffBase),
    QV_TIMING_FIELD(relayBackoffLimit),   QV_TIMING_FIELD(relayKeepAlive),
    QV_TIMING_FIELD(relayWriteTimeout),
    QV_TIMING_FIELD(detectMissTtl),      QV_TIMING_FIELD(detectProbeFailedTtl),
    QV_TIMING_FIELD(detectFoundTtl),     QV_TIMING_FIELD(versionProbeTimeout),
    QV_TIMING_FIELD(scriptVersionProbeTimeout), QV_TIMING_FIELD(agyModelsTimeout),
    QV_TIMING_FIELD(agyModelsRefresh),   QV_TIMING_FIELD(supervisorTick),
    QV_TIMING_FIELD(acpIdleReap),        QV_TIMING_FIELD(codexThreadIdle),
    QV_TIMING_FIELD(acpInitializeTimeout), QV_TIMING_FIELD(acpInitExitWait),
    QV_TIMING_FIELD(acpPermissionTimeout), QV_TIMING_FIELD(acpStaleReuse),
    QV_TIMING_FIELD(codexInitializeTimeout), QV_TIMING_FIELD(codexInitExitWait),
    QV_TIMING_FIELD(codexUnsubscribeTimeout), QV_TIMING_FIELD(codexStaleReuse),
    QV_TIMING_FIELD(codexQueueTimeout),
    QV_TIMING_FIELD(warmSessionTimeout),
    QV_TIMING_FIELD(gitCommandTimeout),  QV_TIMING_FIELD(previewTimeout),
    QV_TIMING_FIELD(previewSlotWait),
    QV_TIMING_FIELD(adbCacheTtl),
    QV_TIMING_FIELD(sessionsCacheTtl),   QV_TIMING_FIELD(sessionsCacheWriteGap),
    QV_TIMING_FIELD(sessionsSourceWait), QV_TIMING_FIELD(agySummaryQueryTimeout),
    QV_TIMING_FIELD(clockSkew),          QV_TIMING_FIELD(nonceMemory),
    QV_TIMING_FIELD(nodeIndexTimeout),   QV_TIMING_FIELD(runtimeDownloadTimeout),
    QV_TIMING_FIELD(runtimeProbeTimeout), QV_TIMING_FIELD(runtimeLockPoll),
    QV_TIMING_FIELD(devicesLockWait),    QV_TIMING_FIELD(devicesLockPoll),
    QV_TIMING_FIELD(sshConnectTimeout), QV_TIMING_FIELD(sshOpsTimeout),
    QV_TIMING_FIELD(sshDeployTimeout), QV_TIMING_FIELD(sshSetupTimeout),
    QV_TIMING_FIELD(sshRetestTimeout), QV_TIMING_FIELD(sshReleaseCheckTimeout),
    QV_TIMING_FIELD(npmLatestTimeout), QV_TIMING_FIELD(desktopInstallRequest),
    QV_TIMING_FIELD(providerStartTimeout), QV_TIMING_FIELD(providerUpdatesTimeout),
    QV_TIMING_FIELD(installFlowTimeout),
    QV_TIMING_FIELD(relayProbeTimeout),
    QV_TIMING_FIELD(releaseCheckTimeout),
    QV_TIMING_FIELD(selfUpdateDownload),
    QV_TIMING_FIELD(relayHealthTimeout),
    QV_TIMING_FIELD(relayUpdateTimeout),
    QV_TIMING_FIELD(restartDelay),
    QV_TIMING_FIELD(restartProbeTimeout),
    QV_TIMING_FIELD(singleInstanceRetryPause),
    QV_TIMING_FIELD(trayHostProbe),
    QV_TIMING_FIELD(trayConnectWait),
    QV_TIMING_FIELD(lanAddressCache),
};
#undef QV_TIMING_FIELD
static_assert(sizeof(kFields) / sizeof(kFields[0]) * sizeof(Millis) == sizeof(TimingTable),
              "every TimingTable field must be listed in kFields");

}  // namespace

const TimingTable& Timing() { return gTiming; }

void SetTiming(const TimingTable& table) { gTiming = table; }

Status ApplyTimingOverrides(std::string_view spec) {
  TimingTable next = gTiming;
  for (const std::string& raw : Split(spec, ',')) {
    const std::string_view item = TrimSpace(raw);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) return Failf("timing: entry \"{}\" is not name=millis", item);
    const std::string_view name = TrimSpace(item.substr(0, eq));
    const std::string_view value = TrimSpace(item.substr(eq + 1));
    const Field* field = nullptr;
    for (const Field& f : kFields) {
      if (f.name == name) field = &f;
    }
    if (field == nullptr) return Failf("timing: unknown name \"{}\"", name);
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || ms < 0) {
      return Failf("timing: bad number \"{}\" for {}", value, name);
    }
    next.*(field->member) = Millis(ms);
  }
  gTiming = next;
  return Ok();
}

}  // namespace quorvane::base
