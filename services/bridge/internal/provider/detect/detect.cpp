#include "provider/detect/detect.h"

#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "base/timing.h"
#include "procutil/process.h"
#include "provider/detect/detect_desktop.h"
#include "provider/core/semver.h"

namespace quorvane::provider {
namespace {

using base::ms;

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

constexpr const char* kDesktopEntryKey = "xdg_desktop|";

// Whether the application menu holds the agent's desktop app. One scan serves every agent: its
// findings are kept in the detection cache under "xdg_desktop|<id>" (the entry's path, "" for
// none) as long as a detection would be (a miss is looked at again sooner), and go with clear().
bool hasDesktopEntry(DetectionCache& cache, const std::string& id) {
  if (desktopAppNames(id) == nullptr) return false;
  const std::string key = kDesktopEntryKey + id;
  if (auto hit = cache.lookup(key, ms(base::Timing().detectFoundTtl))) {
    if (!hit->path.empty()) return true;
    if (cache.lookup(key, ms(base::Timing().detectMissTtl))) return false;
  }
  const std::map<std::string, std::string> found = scanDesktopEntries(xdgApplicationDirs());
  bool here = false;
  for (const std::string& agent : desktopAppAgents()) {
    auto it = found.find(agent);
    const std::string path = it == found.end() ? "" : it->second;
    cache.store(kDesktopEntryKey + agent, DetectedBinary{path, ""},
                ms(path.empty() ? base::Timing().detectMissTtl : base::Timing().detectFoundTtl));
    if (agent == id) here = !path.empty();
  }
  return here;
}

}  // namespace

std::string cleanVersionOutput(std::string_view stdoutText, std::string_view stderrText) {
  std::string pick = pickVersionLine(stdoutText);
  return pick.empty() ? pickVersionLine(stderrText) : pick;
}

DetectionCache::DetectionCache(base::ClockPtr clock, ProgramLookup lookPath)
    : clock_(clock ? std::move(clock) : base::RealClock()),
      lookPath_(lookPath ? std::move(lookPath) : ProgramLookup(procutil::LookPath)) {}

std::string DetectionCache::lookPath(std::string_view name) const {
  auto found = lookPath_(name);
  return found ? *found : "";
}

std::optional<DetectedBinary> DetectionCache::lookup(const std::string& key,
                                                     base::Duration maxAge) const {
  const auto now = clock_->Now();
  base::ReaderLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second.storedAt >= maxAge) return std::nullopt;
  return it->second.found;
}

void DetectionCache::store(const std::string& key, const DetectedBinary& found,
                           base::Duration ttl) {
  const auto now = clock_->Now();
  base::WriterLock lock(mu_);
  entries_[key] = Entry{found, now, ttl};
}

std::optional<DetectedBinary> DetectionCache::fresh(const std::string& key) const {
  const auto now = clock_->Now();
  base::ReaderLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  base::Duration ttl = it->second.ttl;
  if (ttl <= base::Duration::zero()) ttl = ms(base::Timing().detectFoundTtl);
  if (now - it->second.storedAt >= ttl) return std::nullopt;
  return it->second.found;
}

namespace {
thread_local bool quickDetection = false;
}  // namespace

DetectionCache::Quick::Quick() : outer_(quickDetection) { quickDetection = true; }
DetectionCache::Quick::~Quick() { quickDetection = outer_; }

void DetectionCache::probeOn(base::TaskGroup* tasks) {
  base::MutexLock lock(flightMu_);
  tasks_ = tasks;
}

bool DetectionCache::probing() const {
  base::MutexLock lock(flightMu_);
  return !probing_.empty() || !queued_.empty();
}

DetectedBinary DetectionCache::detect(const std::vector<std::string>& candidates) {
  const std::string key = base::Join(candidates, "|");
  if (auto hit = fresh(key)) return *hit;
  if (quickDetection) {
    std::string path;
    for (const std::string& candidate : candidates) {
      path = lookPath(candidate);
      if (!path.empty()) break;
    }
    if (path.empty()) {
      store(key, DetectedBinary{}, ms(base::Timing().detectMissTtl));
      return {};
    }
    base::MutexLock lock(flightMu_);
    if (probing_.contains(key) || queued_.contains(key)) return DetectedBinary{path, ""};
    if (base::TaskGroup* tasks = tasks_) {
      queued_.insert(key);
      lock.Unlock();
      const bool started = tasks->Go([this, candidates, key] {
        (void)detect(candidates);
        {
          base::MutexLock done(flightMu_);
          queued_.erase(key);
        }
      });
      if (started) return DetectedBinary{path, ""};
      lock.Lock();
      queued_.erase(key);
    }
    // No group to probe on: the probe runs here, as without a Quick.
  }
  {
    // One search per list at a time: a second caller takes the first one's result.
    base::MutexLock lock(flightMu_);
    while (probing_.contains(key)) {
      flightDone_.Wait(flightMu_);
      if (probing_.contains(key)) continue;
      lock.Unlock();
      if (auto hit = fresh(key)) return *hit;
      lock.Lock();  // cleared meanwhile: search as the first caller did
    }
    probing_.insert(key);
  }
  struct Done {
    DetectionCache* cache;
    const std::string& key;
    ~Done() {
      {
        base::MutexLock lock(cache->flightMu_);
        cache->probing_.erase(key);
      }
      cache->flightDone_.NotifyAll();
    }
  } done{this, key};

  for (const std::string& candidate : candidates) {
    std::string path = lookPath(candidate);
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
    store(key, found,
          ms(probeFailed ? base::Timing().detectProbeFailedTtl : base::Timing().detectFoundTtl));
    return found;
  }
  store(key, DetectedBinary{}, ms(base::Timing().detectMissTtl));
  return {};
}

void DetectionCache::clear() {
  procutil::RefreshProcessPath();
  std::map<std::string, Entry> empty;
  {
    base::WriterLock lock(mu_);
    entries_.swap(empty);
  }
  // The old entries are freed when `empty` goes, after the lock is released.
}

ProviderForms detectProviderForms(DetectionCache& cache, std::string_view id,
                                  std::string_view programPath, bool available) {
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
    DetectedBinary cli = cache.detect({"codex.cmd", "codex"});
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
  // On this system a desktop app shows in the application menu as well.
  if (!forms.hasDesktop && hasDesktopEntry(cache, agent)) forms.hasDesktop = true;
  return forms;
}

}  // namespace quorvane::provider
