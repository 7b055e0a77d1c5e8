#pragma once
// Replacing the running executable by the latest release's build, and starting it again in
// place of this process.
//
// The expected SHA-256 is read only from the release host itself (the API's latest release and
// its manifest); a mirror prefix carries only the binary, so a mirror cannot vouch for what it
// serves. The download streams into "E.new" beside the executable E while it is hashed; once
// checked, E is hard-linked (else copied) to "E.old" and "E.new" renamed over E. Any failure
// before that rename removes "E.new" and leaves E as it was.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::updater {

// Records the running executable's path, the command line's arguments (all but the program
// name) and the relay secret of the environment, as a restart runs them again. Call first
// thing in main, before anything could replace the file or change the arguments.
void CaptureExecutable(int argc, char** argv);
// The path recorded above, else what /proc/self/exe names now.
base::Result<std::string> ExecutablePath();

// "<component>-linux-<arch>" for this machine's architecture (amd64, arm64).
std::string AssetName(const std::string& component);
// The component of the running executable: "Quorvane" for the desktop build, else
// "quorvane-bridge".
std::string OwnComponent();

// Installs the latest release's `component` over the running executable; gives the installed
// bridge version ("v" + version). Does not restart.
base::Result<std::string> SelfUpdate(const base::ContextPtr& ctx, const std::string& component,
                                     const std::string& current, const std::string& prefix);
// Where a mirror-prefixed download may connect: a prefix the user gave leads to public
// addresses only (failing with "加速代理地址不允许指向本机或内网 IP" otherwise); the tests'
// loopback mirrors are let through.
enum class MirrorPeers { kPublicOnly, kAny };
// The same on an executable at `exePath` with a prefix already validated (tests).
base::Result<std::string> selfUpdateFile(const base::ContextPtr& ctx, const std::string& exePath,
                                         const std::string& component, const std::string& current,
                                         const std::string& prefix,
                                         MirrorPeers mirrorPeers = MirrorPeers::kAny);

// The trial run of the executable that a restart would start: it must start and end with status 0
// on "-help" (the usage, which touches no data and no port) within the timing table's
// restartProbeTimeout. A build that cannot run here (another architecture, a missing library, a
// damaged file) fails this while the running bridge still serves.
base::Status ProbeReplacement();
// Puts the executable that the last update replaced ("E.old") back as E, so that a restart or a
// later start runs the version that ran before the update.
base::Status RestorePrevious();
// The same two on an executable at `exePath` (tests).
base::Status probeExecutable(const std::string& exePath);
base::Status restorePreviousFile(const std::string& exePath);

// Re-executes the executable in place of this process: same pid, the same arguments, this
// environment with QUORVANE_RESTARTING=1 (replacing an earlier entry). Every descriptor beyond
// the standard three is closed by the exec. Returns only when the exec failed.
base::Status SpawnReplacement();
// The environment SpawnReplacement passes, from `env` (exposed for tests).
std::vector<std::string> restartEnvironment(char** env);

}  // namespace quorvane::updater
