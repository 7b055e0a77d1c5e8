#pragma once
// The host's developer tools for the console, and the agents' update check against npm.

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/detect.h"

namespace quorvane::provider {

class Registry;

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
  base::Json ToJson() const;
};

// node, npm, git and winget through the detection cache (winget is never found here). Never
// fails.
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

// True when version a is newer than version b (see NormalizeSemver for what counts).
bool IsNewerVersion(std::string_view a, std::string_view b);

// The latest published version of an npm package: the registry mirror first, then the official
// registry (6 s each); the second one's error when both fail ("registry HTTP %d" or the
// request's error).
base::Result<std::string> fetchNpmLatestVersion(const base::ContextPtr& ctx,
                                                const std::string& packageName);

// The update check of every npm-installed agent, or of the one named by a non-empty id; one task
// per agent, all at once. Never fails as a whole: each agent's failure is in its entry.
std::map<std::string, VersionCheckResult> CheckLatestVersions(const Registry& registry,
                                                              const base::ContextPtr& ctx,
                                                              std::string_view id);

}  // namespace quorvane::provider
