#pragma once
// The managed runtimes' installers: Node.js and Git into the runtime directory, each verified
// and swapped in whole.
//
// One lock per runtime directory (a mutex and an flock on "<R>/.tmp/.install.lock") is held by
// both installers and by the npm road's Node.js set-up, so that two of them never swap at once.
// The staging folder is swapped in with renameat2(RENAME_EXCHANGE) where the file system has it,
// so `node` or `git` is never missing; plain renames elsewhere.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "procutil/process.h"
#include "procutil/runtime_dir.h"  // checkRuntimeDirSafe
#include "provider/install/download.h"

namespace quorvane::provider {

using procutil::checkRuntimeDirSafe;

// Held while a managed runtime is installed. Released when dropped.
class RuntimeInstallLock {
 public:
  virtual ~RuntimeInstallLock() = default;
};
// Waits for the lock of the runtime directory in use (or the context's end): first the
// process's own lock of that folder, then the flock of "<R>/.tmp/.install.lock" against other
// bridge processes. Makes "<R>/.tmp" when missing. Fails with the context's error, or when the
// folder is refused (procutil::checkRuntimeDirSafe).
base::Result<std::unique_ptr<RuntimeInstallLock>> lockRuntimeInstall(const base::ContextPtr& ctx);

// Node.js's platform tag and archive type for a system and processor ("linux", "x64" ->
// "linux-x64", "tar.gz"); "amd64" reads as "x64".
struct NodeArchiveSpec {
  std::string platform;
  std::string archiveType;
};
base::Result<NodeArchiveSpec> nodeArchiveSpec(const std::string& system, const std::string& arch);

// The newest LTS release from "<base>/index.json", preferring the v22 line.
base::Result<std::string> fetchLatestNodeLTS(const base::ContextPtr& ctx, const std::string& base);
// The published SHA-256 of `file` from "<base>/<version>/SHASUMS256.txt", lower case; "" when
// it cannot be had.
std::string fetchExpectedSHA256(const base::ContextPtr& ctx, const std::string& base,
                                const std::string& version, const std::string& file);

// Installs the newest Node.js LTS into "<R>/node" and gives its `node -v` text. `useCnMirror`
// puts the mirror first for the release list, and the archive then comes from the mirror; it
// is checked against the official SHASUMS256.txt all the same (the mirror's list only when the
// official one cannot be fetched, which is logged). Takes the runtime lock unless `lockHeld`
// (the caller holds it). Every failure leaves "<R>/node" as it was.
base::Result<std::string> InstallManagedNode(const base::ContextPtr& ctx, bool useCnMirror,
                                             const ProgressFunc& progress, bool lockHeld = false);

// Makes Git available: winget where found on the search path, falling back to the portable
// install when it fails or Git is still not found; without winget the portable install at once.
// The portable install takes the configured archive (sources gitPortableFile and
// gitPortableSha256: a zip without a top folder holding bin/git), checks its SHA-256, unpacks,
// runs "bin/git --version" and swaps it into "<R>/git" under the runtime lock.
base::Status InstallManagedGit(const base::ContextPtr& ctx, bool useCnMirror,
                               const ProgressFunc& progress);
base::Status installPortableMinGit(const base::ContextPtr& ctx, bool useCnMirror,
                                   const ProgressFunc& progress);

// Runs the command with standard output and error merged and hands every non-blank, trimmed
// output line to `onLine` as it comes (from a reader thread, one at a time; lines up to 512 KiB,
// longer ones dropped while the output is drained); gives the command's start or exit error.
// Returns after the last line was handed over.
base::Status streamExecLines(procutil::Command cmd,
                             const std::function<void(std::string_view)>& onLine);

// ---- tests ----

// Replaces the atomic exchange of the staging and the active folder (gives 0 or an errno; an
// errno of a file system without the exchange takes the plain renames). Empty restores it.
void SetRuntimeExchangeForTest(std::function<int(const std::string& staging,
                                                 const std::string& final)> exchange);
// How many callers wait for a runtime lock right now.
int RuntimeInstallWaitersForTest();

}  // namespace quorvane::provider
