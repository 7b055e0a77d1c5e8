#include "provider/detect/host_env.h"

#include <sys/utsname.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/sources.h"
#include "base/strings.h"
#include "base/timing.h"
#include "httpx/client.h"
#include "procutil/runtime_dir.h"

namespace quorvane::provider {
namespace {

constexpr size_t kNpmBodyCap = 1 << 20;
constexpr const char* kAgentManagerUA = "Quorvane-AgentManager/1.0";

std::string osName() {
  struct utsname u {};
  if (uname(&u) != 0) return "linux";
  std::string name = base::ToLowerASCII(u.sysname);
  return name.empty() ? "linux" : name;
}

bool npmNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// One part of a package name ("@scope" without its "@", or the name): URL-safe characters only,
// not starting with "." or "_".
bool validNpmPart(std::string_view part) {
  if (part.empty() || part.front() == '.' || part.front() == '_') return false;
  for (char c : part) {
    if (!npmNameChar(c)) return false;
  }
  return true;
}

// "name" or "@scope/name", at most 214 characters. The name goes into a registry address, so
// nothing else may pass: no "..", no further "/", no "?" or "#".
bool validNpmPackageName(std::string_view name) {
  if (name.empty() || name.size() > 214) return false;
  if (name.front() == '@') {
    const size_t slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    return validNpmPart(name.substr(1, slash - 1)) && validNpmPart(name.substr(slash + 1));
  }
  return validNpmPart(name);
}

base::Result<std::string> fetchLatestFrom(const base::ContextPtr& ctx, std::string_view registry,
                                          const std::string& packageName) {
  httpx::ClientRequest req;
  req.url = std::string(base::TrimTrailingSlashes(registry)) + "/" + packageName + "/latest";
  req.headers = {{"Accept", "application/json"}, {"User-Agent", kAgentManagerUA}};
  req.timeout = std::chrono::duration_cast<base::Duration>(base::Timing().npmLatestTimeout);
  auto resp = httpx::Fetch(ctx, req, kNpmBodyCap);
  if (!resp) return base::Fail(resp.error());
  if (resp->status == 200 && !resp->truncated) {
    auto doc = base::ParseJson(resp->body);
    if (doc && doc->is_object()) {
      auto version = base::JsonString(*doc, "version");
      if (version) {
        std::string_view v = base::TrimSpace(*version);
        if (!v.empty()) return std::string(v);
      }
    }
  }
  return base::Failf("registry HTTP {}", resp->status);
}

}  // namespace

base::Json EnvToolStatus::ToJson() const {
  base::Json out = base::Json::object();
  out["available"] = available;
  if (!path.empty()) out["path"] = path;
  if (!version.empty()) out["version"] = version;
  return out;
}

base::Json HostEnvStatus::ToJson() const {
  base::Json out = base::Json::object();
  out["os"] = os;
  out["runtimeDir"] = runtimeDir;
  base::Json t = base::Json::object();
  for (const auto& [name, status] : tools) t[name] = status.ToJson();  // std::map: sorted
  out["tools"] = std::move(t);
  return out;
}

base::Json VersionCheckResult::ToJson() const {
  base::Json out = base::Json::object();
  out["id"] = id;
  if (!packageName.empty()) out["packageName"] = packageName;
  if (!installedVersion.empty()) out["installedVersion"] = installedVersion;
  if (!latestVersion.empty()) out["latestVersion"] = latestVersion;
  out["hasUpdate"] = hasUpdate;
  if (!error.empty()) out["error"] = error;
  return out;
}

HostEnvStatus DetectHostEnv(DetectionCache& cache) {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kTools = {
      {"node", {"node", "node.exe"}},
      {"npm", {"npm", "npm.cmd", "npm.exe"}},
      {"git", {"git", "git.exe"}},
      {"winget", {"winget", "winget.exe"}},
  };
  HostEnvStatus out;
  out.os = osName();
  out.runtimeDir = procutil::GetRuntimeDir();
  for (const auto& [name, candidates] : kTools) {
    const DetectedBinary found = cache.detect(candidates);
    EnvToolStatus status;
    status.available = !found.path.empty();
    status.path = found.path;
    status.version = found.version;
    out.tools[name] = std::move(status);
  }
  return out;
}

base::Result<std::string> fetchNpmLatestVersion(const base::ContextPtr& ctx,
                                                const std::string& packageName) {
  if (!validNpmPackageName(packageName)) {
    return base::Failf("invalid npm package name: {:?}", packageName);
  }
  const base::SourcesTable& sources = base::Sources();
  const std::string registries[] = {sources.npmRegistryMirror, sources.npmRegistry};
  base::Error last("no npm registry configured");
  for (const std::string& registry : registries) {
    auto version = fetchLatestFrom(ctx, registry, packageName);
    if (version) return version;
    last = version.error();
  }
  return base::Fail(std::move(last));
}

std::map<std::string, VersionCheckResult> CheckLatestVersions(
    const std::vector<ProviderInfo>& agents, const base::ContextPtr& ctx, std::string_view id) {
  const std::string filter = base::ToLowerASCII(base::TrimSpace(id));
  struct Results {
    base::Mutex mu;
    std::map<std::string, VersionCheckResult> byId GUARDED_BY(mu);
  } results;
  std::vector<std::thread> tasks;
  for (const ProviderInfo& row : agents) {
    if (!filter.empty() && filter != row.id) continue;
    if (row.installMethod != "npm" || row.packageName.empty()) continue;
    VersionCheckResult seed;
    seed.id = row.id;
    seed.packageName = row.packageName;
    seed.installedVersion = row.cleanVersion;
    const bool installed = row.available;
    auto task = [&results, ctx, installed, result = std::move(seed)]() mutable {
      auto latest = fetchNpmLatestVersion(ctx, result.packageName);
      if (latest) {
        result.latestVersion = *latest;
        result.hasUpdate = installed && IsNewerVersion(result.latestVersion, result.installedVersion);
      } else {
        result.error = latest.error().Message();
      }
      base::MutexLock lock(results.mu);
      results.byId[result.id] = std::move(result);
    };
    try {
      tasks.emplace_back(task);
    } catch (const std::system_error&) {
      task();  // no thread to be had: check this one in line
    }
  }
  for (auto& t : tasks) t.join();
  base::MutexLock lock(results.mu);
  return std::move(results.byId);
}

}  // namespace quorvane::provider
