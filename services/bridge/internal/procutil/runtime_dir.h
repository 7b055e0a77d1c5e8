#pragma once
// The runtime directory: the one folder where the bridge installs its own Node.js, npm agents
// and Git. Its managed tool folders come first in the search path of every child.
//
// Layout of a runtime directory R: R/npm-global (npm's global prefix; its bin folder goes on the
// search path), R/node (Node.js, bin/node), R/git (Git, bin/git), R/.tmp (downloads in
// progress), R/node.staging, R/git.staging, R/node.old, R/git.old, R/.quorvane-write-test.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvane::procutil {

// Where the runtime directory lies when the user chose none: "<exe folder>/runtime" for a
// portable copy, else "$XDG_DATA_HOME/quorvane/runtime", else "<home>/.quorvane/runtime".
std::string DefaultRuntimeDir();
// The runtime directory in use (resolved once, from runtime_config.json or the default);
// never empty, never fails.
std::string GetRuntimeDir();
// Validates (creates it, checks that no other user can write it, probes a write), saves in runtime_config.json and activates a
// runtime directory; an empty text means the default. Gives the absolute path. Afterwards the
// change hook runs (the agent-detection cache is cleared) and the search path is rebuilt.
base::Result<std::string> SetRuntimeDir(const std::string& dir);
// The managed tool folders under `root` that exist, in search-path order.
std::vector<std::string> ManagedRuntimeDirs(const std::string& root);
// "<runtime dir>/npm-global", whether it exists or not.
std::string ManagedNpmPrefix();
// "<data dir>/runtime_config.json"; empty when the home folder is unknown.
std::string runtimeConfigPath();

// Refuses a runtime folder that another user could write, since its tool folders come first on
// every child's search path: the folder (links resolved) must be owned by this user and not
// group- or world-writable, and so must each of its parents that lies below the home folder.
// The message names the offending folder: "运行目录不安全（其他用户可写）: <folder>" or
// "运行目录不安全（不属于当前用户）: <folder>". SetRuntimeDir and the installers call it.
base::Status checkRuntimeDirSafe(const std::string& dir);

// Runs the change hook and rebuilds the search path without changing the folder: after an
// install put new programs into it.
void NotifyRuntimeChanged();

// The hook SetRuntimeDir runs after a change (the provider registry's detection-cache clear).
// Set once at start-up, before any request.
void SetRuntimeDirChangedHook(std::function<void()> hook);

}  // namespace quorvane::procutil
