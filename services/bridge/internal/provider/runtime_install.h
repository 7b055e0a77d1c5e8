#pragma once
// The managed runtimes' installers: Node.js and Git into the runtime directory, each verified
// and swapped in whole.
//
// One lock per runtime directory (a mutex and an flock on "<R>/.tmp/.install.lock") is held by
// both installers and by the npm road's Node.js set-up, so that two of them never swap at once.
// The staging folder is swapped in with renameat2(RENAME_EXCHANGE) where the file system has it,
// so `node` or `git` is never missing; plain renames elsewhere.

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "procutil/process.h"
#include "provider/download.h"

namespace quorvane::provider {

// Held while a managed runtime is installed. Released when dropped.
class RuntimeInstallLock {
 public:
  virtual ~RuntimeInstallLock() = default;
};
// Waits for the lock of the runtime directory in use (or the context's end). Fails with the
// context's error, or when the folder is refused (see checkRuntimeDirSafe).
base::Result<std::unique_ptr<RuntimeInstallLock>> lockRuntimeInstall(const base::ContextPtr& ctx);

// Refuses a runtime folder that another user could write: not owned by this user, or group- or
// world-writable, itself or a parent below the home folder. The message names the folder.
base::Status checkRuntimeDirSafe(const std::string& dir);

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
// puts the mirror first for the release list; the archive is always checked against the
// official SHASUMS256.txt. Takes the runtime lock unless `lockHeld`.
base::Result<std::string> InstallManagedNode(const base::ContextPtr& ctx, bool useCnMirror,
                                             const ProgressFunc& progress, bool lockHeld = false);

// Makes Git available: winget where found (never here), else the configured portable archive
// into "<R>/git" (bin/git, checked by --version).
base::Status InstallManagedGit(const base::ContextPtr& ctx, bool useCnMirror,
                               const ProgressFunc& progress);
base::Status installPortableMinGit(const base::ContextPtr& ctx, bool useCnMirror,
                                   const ProgressFunc& progress);

// Runs the command with standard output and error merged and hands every non-blank, trimmed
// output line to `onLine` as it comes; gives the command's exit error. Returns after the last
// line was handed over.
base::Status streamExecLines(procutil::Command cmd,
                             const std::function<void(std::string_view)>& onLine);

}  // namespace quorvane::provider
