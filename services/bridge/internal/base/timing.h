#pragma once
// Every duration the bridge waits for comes from this one table, so that tests can shrink it.
// Tests of the real binary set QUORVANE_TEST_TIMING="name=millis,name=millis" (read once at start).

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace quorvane::base {

using Millis = std::chrono::milliseconds;

// A value of the table as the clocks' duration.
inline std::chrono::nanoseconds ms(Millis m) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(m);
}

struct TimingTable {
  Millis pairCodeLifetime{120'000};    // one-time pairing code
  Millis httpReadHeader{20'000};       // reading a request's header
  Millis httpIdle{120'000};            // a keep-alive connection between requests
  Millis httpWriteStall{60'000};       // a write that makes no progress
  Millis httpReadBody{20'000};         // a request body: this long, plus httpReadBodyPerMiB
  Millis httpReadBodyPerMiB{60'000};   //   for each MiB that has arrived (about 17 KB/s)
  Millis httpKeepAliveLinger{50};      // a served connection's thread waits for the next request
  Millis eventKeepAlive{15'000};       // device run and terminal streams
  Millis hubHeartbeat{25'000};         // hub-event streams
  Millis turnTimeout{30 * 60'000};     // a detached turn
  Millis approvalTimeout{5 * 60'000};  // an approval waiting for a decision
  Millis terminalTimeout{600'000};     // one terminal command
  Millis queueAdvanceDelay{180};       // before the next queued prompt starts
  Millis processWaitDelay{2'000};      // after a cancelled child before its pipes are closed
  Millis terminalShutdownWait{5'000};  // at shutdown, for ended terminal commands' last events
  Millis httpShutdownDrain{2'000};     // at the exit, for replies still being written (ended streams' ends)
  Millis shutdownLimit{20'000};        // the whole shutdown; past it the process ends anyway
  Millis orphanScan{1'000};            // a look for orphans that reached the bridge with no exit seen
  Millis relayDialTimeout{15'000};     // relay connect and upgrade
  Millis relayConnectTimeout{10'000};  // relay TCP (and TLS) connect
  Millis relayBackoffBase{2'000};      // first wait between relay attempts
  Millis relayBackoffLimit{15'000};    // the relay wait doubles while below this
  Millis relayKeepAlive{15'000};       // ping interval on the relay tunnel
  Millis relayWriteTimeout{20'000};    // tunnel writes; also the limit for a ping's answer
  Millis singleInstanceShow{2'000};    // asking a running instance to show its window
  Millis lookupTimeout{2'000};         // arp and similar look-ups
  Millis detectMissTtl{10'000};             // detection cache: no candidate found
  Millis detectProbeFailedTtl{15'000};      // detection cache: found, version probe failed
  Millis detectFoundTtl{5 * 60'000};        // detection cache: found with a version line
  Millis versionProbeTimeout{10'000};       // an agent's "--version" run
  Millis scriptVersionProbeTimeout{3'000};  // WorkBuddy's desktop script "--version" run
  Millis agyModelsTimeout{20'000};          // one "agy models" run
  Millis agyModelsRefresh{15 * 60'000};     // Antigravity's model list counts as stale
  Millis supervisorTick{60'000};            // the idle supervisor's tick
  Millis acpIdleReap{15 * 60'000};          // an idle agent process is stopped
  Millis codexThreadIdle{5 * 60'000};       // an idle Codex thread is let go
  Millis acpInitializeTimeout{20'000};      // an agent process answers "initialize"
  Millis acpInitExitWait{300};              // a failed start waits for the agent's last words
  Millis acpPermissionTimeout{5 * 60'000};  // an agent's risky tool call waits for the user
  Millis acpStaleReuse{6'000};              // a session reused this soon is not checked on disk
  Millis codexInitializeTimeout{20'000};   // the Codex app-server answers "initialize"
  Millis codexInitExitWait{300};            // a failed Codex start waits for its last words
  Millis codexUnsubscribeTimeout{3'000};    // one "thread/unsubscribe"
  Millis codexStaleReuse{4'000};            // a Codex thread reused this soon is not checked on disk
  Millis codexQueueTimeout{10'000};         // one "codex queue" run
  Millis warmSessionTimeout{20'000};        // a session warm-up
  Millis gitCommandTimeout{10'000};         // one git command of the device's git tools
  Millis previewTimeout{15'000};            // one preview exchange with a local web server
  Millis previewSlotWait{15'000};           // a preview waiting for its turn among the ones being served
  Millis adbCacheTtl{5'000};                // the console's list of ADB devices is reused
  Millis sessionsCacheTtl{3'000};           // the merged session list is served again
  Millis sessionsCacheWriteGap{10'000};     // between two unforced writes of the list's cache file
  Millis sessionsSourceWait{10'000};        // the merged list waits for one history's listing, then goes on without it
  Millis agySummaryQueryTimeout{2'000};     // one query of Antigravity's summary database, its busy wait included
  Millis clockSkew{60'000};                 // a signed request's time stamp from the bridge's clock
  Millis nonceMemory{90'000};               // a spent nonce is remembered at least this long
  Millis nodeIndexTimeout{12'000};          // Node.js release index or checksum list
  Millis runtimeDownloadTimeout{300'000};   // one runtime archive download, body included
  Millis runtimeProbeTimeout{10'000};       // an unpacked runtime's "node -v" / "git --version"
  Millis runtimeLockPoll{100};              // retry of a runtime folder's lock held by another process
  Millis devicesLockWait{5'000};            // the device table's lock held by another process
  Millis devicesLockPoll{5};                // retry of the device table's lock within that wait
  Millis sshConnectTimeout{12'000};         // TCP connect to a relay host over SSH
  Millis sshOpsTimeout{45'000};             // one SSH service action on a relay host
  Millis sshDeployTimeout{180'000};         // the SSH deploy of a relay host
  Millis sshSetupTimeout{20'000};           // installing the public key with a one-time password
  Millis sshRetestTimeout{15'000};          // key log-in re-test after the set-up
  Millis sshReleaseCheckTimeout{60'000};    // finding the install script's SHA-256 before a deploy
  Millis npmLatestTimeout{6'000};           // one npm registry "latest" request
  Millis desktopInstallRequest{480'000};    // each request of a desktop-app feed install, body included
  Millis providerStartTimeout{25'000};     // the console's start of an agent's long-lived process
  Millis providerUpdatesTimeout{15'000};   // the console's check for newer agent versions
  Millis installFlowTimeout{480'000};      // one console install flow, every child included
  Millis relayProbeTimeout{5'000};        // each request of a relay probe (health, node list)
  Millis releaseCheckTimeout{12'000};       // each request of the latest-release check
  Millis trayHostProbe{1'000};             // asking the session bus whether a tray host runs
  Millis trayConnectWait{3'000};          // the indicator library registering a new tray item (doubles per try)
  Millis selfUpdateDownload{90'000};        // the self-update's download, body included
  Millis relayHealthTimeout{4'000};         // the update check's relay health request
  Millis relayUpdateTimeout{90'000};        // the console's relay update request
  Millis restartDelay{350};                 // after a bridge update's reply, before the restart
  Millis restartProbeTimeout{15'000};       // the updated executable's trial run before the restart
  Millis singleInstanceRetryPause{150};     // between tries for the single-instance lock on a restart
  Millis lanAddressCache{2'000};          // the health reply's LAN addresses, listed again after this
};

// The table in force. Reads are safe from any thread once start-up has applied overrides.
const TimingTable& Timing();
// Replaces the table (tests, and start-up applying QUORVANE_TEST_TIMING). Not for use while
// other threads read it.
void SetTiming(const TimingTable& table);
// Parses "name=millis,..." onto the current table; an unknown name or a bad number is an error.
Status ApplyTimingOverrides(std::string_view spec);

}  // namespace quorvane::base
