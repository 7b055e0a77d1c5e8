#include "provider/detect.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/files.h"
#include "base/strings.h"
#include "base/timing.h"
#include "procutil/process.h"
#include "provider/detect_desktop.h"
#include "provider/semver.h"

namespace quorvane::provider {
namespace {

struct CacheEntry {
  DetectedBinary found;
  base::SteadyClock::time_point storedAt;
  base::Duration ttl{};
};

// The program-detection cache, keyed by the candidate list joined with "|". The lock is held
// only to read or store one entry (or to swap in an empty map); searches and probes run
// outside it.
std::shared_mutex gCacheMu;  // guards gCache
std::map<std::string, CacheEntry> gCache;

base::Duration ms(base::Millis m) { return std::chrono::duration_cast<base::Duration>(m); }

// Like a command typed at a prompt: a name with a directory part is a path (used when it is an
// executable file), a bare name is looked for in the search path's absolute entries.
std::string resolve(const std::string& candidate) {
  auto found = procutil::LookPath(candidate);
  return found ? *found : "";
}

std::string pickVersionLine(std::string_view text) {
  std::string fallback;
  for (const std::string& raw : base::Split(text, '\n')) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    const std::string lower = base::ToLowerASCII(line);
    if (base::StartsWith(lower, "warning:") || base::StartsWith(lower, "warn:") ||
        base::StartsWith(lower, "warn ")) {
      continue;
    }
    if (!NormalizeSemver(line).empty()) return std::string(line);
    if (fallback.empty()) fallback = std::string(line);
  }
  return fallback;
}

}  // namespace

std::string cleanVersionOutput(std::string_view stdoutText, std::string_view stderrText) {
  std::string pick = pickVersionLine(stdoutText);
  return pick.empty() ? pickVersionLine(stderrText) : pick;
}

std::optional<DetectedBinary> lookupBinaryCache(const std::string& key, base::Duration maxAge) {
  std::shared_lock lock(gCacheMu);
  auto it = gCache.find(key);
  if (it == gCache.end()) return std::nullopt;
  if (base::SteadyClock::now() - it->second.storedAt >= maxAge) return std::nullopt;
  return it->second.found;
}

void storeBinaryCache(const std::string& key, const DetectedBinary& found, base::Duration ttl) {
  std::unique_lock lock(gCacheMu);
  gCache[key] = CacheEntry{found, base::SteadyClock::now(), ttl};
}

DetectedBinary detectBinary(const std::vector<std::string>& candidates) {
  const std::string key = base::Join(candidates, "|");
  {
    std::shared_lock lock(gCacheMu);
    if (auto it = gCache.find(key); it != gCache.end()) {
      base::Duration ttl = it->second.ttl;
      if (ttl <= base::Duration::zero()) ttl = ms(base::Timing().detectFoundTtl);
      if (base::SteadyClock::now() - it->second.storedAt < ttl) return it->second.found;
    }
  }

  for (const std::string& candidate : candidates) {
    std::string path = resolve(candidate);
    if (path.empty()) continue;

    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                    ms(base::Timing().versionProbeTimeout));
    procutil::Command cmd;
    cmd.program = path;
    cmd.args = {"--version"};
    cmd.ctx = ctx;
    procutil::HideWindow(&cmd);
    procutil::RunResult run = procutil::Run(std::move(cmd), 64 * 1024);
    cancel();

    DetectedBinary found{path, cleanVersionOutput(run.stdoutText, run.stderrText)};
    const bool probeFailed = !run.status || found.version.empty();
    storeBinaryCache(
        key, found,
        ms(probeFailed ? base::Timing().detectProbeFailedTtl : base::Timing().detectFoundTtl));
    return found;
  }
  storeBinaryCache(key, DetectedBinary{}, ms(base::Timing().detectMissTtl));
  return {};
}

void ClearBinaryCache() {
  procutil::RefreshProcessPath();
  std::map<std::string, CacheEntry> empty;
  std::unique_lock lock(gCacheMu);
  gCache.swap(empty);
  // The old entries are freed when `empty` goes, after the lock is released.
  lock.unlock();
}

ProviderForms detectProviderForms(std::string_view id, std::string_view programPath,
                                  bool available) {
  const std::string agent = base::ToLowerASCII(base::TrimSpace(id));
  const std::string path = base::ToLowerASCII(base::TrimSpace(programPath));
  auto contains = [&path](std::string_view part) { return path.find(part) != std::string::npos; };
  auto anyExists = [](const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      if (base::FileExists(p)) return true;
    }
    return false;
  };

  ProviderForms forms{available, false};
  if (agent == "codex") {
    if (contains("windowsapps") || contains("codex.app")) forms = {false, true};
    if (!detectCodexDesktopPaths().empty()) forms.hasDesktop = true;
    DetectedBinary cli = detectBinary({"codex.cmd", "codex"});
    if (!cli.path.empty() &&
        base::ToLowerASCII(cli.path).find("windowsapps") == std::string::npos) {
      forms.hasCli = true;
    }
  } else if (agent == "workbuddy") {
    if (contains("app.asar.unpacked") || contains(".workbuddy")) forms = {false, true};
    if (anyExists(desktopMarkers(agent))) forms.hasDesktop = true;
  } else if (agent == "dsh") {
    if (contains("deepseek") && contains("resources")) forms = {false, true};
    for (const auto& p : detectDshDesktopPaths()) {
      if (base::ToLowerASCII(p).find("resources") != std::string::npos && base::FileExists(p)) {
        forms.hasDesktop = true;
      }
    }
  } else if (anyExists(desktopMarkers(agent))) {
    forms.hasDesktop = true;
  }
  return forms;
}

}  // namespace quorvane::provider
