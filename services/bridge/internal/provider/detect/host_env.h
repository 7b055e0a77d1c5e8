#pragma once
// The host's developer tools for the console, and the agents' update check against npm.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/detect/detect.h"
#include "provider/core/semver.h"  // IsNewerVersion
#include "provider/core/types.h"

namespace quorvane::provider {


struct EnvToolStatus {
  bool available = false;
  std::string path;
  std::string version;
  base::Json ToJson() const;  // available always; path, version left out when empty
};

struct HostEnvStatus {
  std::string os;  // the running system: "linux"
  std::string runtimeDir;
  std::map<std::string, EnvToolStatus> tools;  // "node", "npm", "git", "winget"
  base::Json ToJson() const;  // os, runtimeDir, tools (its keys sorted)
};

// node, npm, git and winget through the detection cache (winget is never found here); "os" is
// the running system's name in lower case. Never fails.
HostEnvStatus DetectHostEnv(DetectionCache& cache);

struct VersionCheckResult {
  std::string id;
  std::string packageName;
  std::string installedVersion;
  std::string latestVersion;
  bool hasUpdate = false;
  std::string error;
  base::Json ToJson() const;  // hasUpdate always; the others left out when empty
};

// The latest published version of an npm package: "<base>/<package>/latest" of the registry
// mirror first, then of the official registry (base::Sources(); the timing table's
// npmLatestTimeout each). An attempt succeeds on a 200 reply whose JSON body has a non-blank
// "version"; any other reply fails it with "registry HTTP %d". When both fail, the second one's
// error. A name that is not a valid npm package name is refused before any request.
base::Result<std::string> fetchNpmLatestVersion(const base::ContextPtr& ctx,
                                                const std::string& packageName);

// The update check of every npm-installed agent among `agents` (the registry's list), or of the
// one named by a non-empty id; one task per agent, all at once. Never fails as a whole: each
// agent's failure is in its entry.
std::map<std::string, VersionCheckResult> CheckLatestVersions(
    const std::vector<ProviderInfo>& agents, const base::ContextPtr& ctx, std::string_view id);

}  // namespace quorvane::provider
