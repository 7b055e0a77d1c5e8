// Sessions by id, the merged session list and its caches.

#include "server/index/sessions_index.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "base/timing.h"
#include "discovery/antigravity/antigravity_history.h"
#include "discovery/texts.h"
#include "server/events/hub_events.h"
#include "server/runs/run_registry.h"
#include "server/index/workspace_sync.h"

namespace quorvane::server {
namespace {

constexpr std::string_view kUngrouped = discovery::texts::kUngrouped;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The length of a leading drive ("C:") or share ("\\host\share") name; 0 for none.
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  if (p.size() < 5 || !isSeparator(p[0]) || !isSeparator(p[1]) || isSeparator(p[2]) ||
      p[2] == '.') {
    return 0;
  }
  size_t n = 3;
  while (n < p.size() && !isSeparator(p[n])) ++n;  // the host
  if (n + 1 >= p.size() || isSeparator(p[n + 1]) || p[n + 1] == '.') return 0;
  ++n;
  while (n < p.size() && !isSeparator(p[n])) ++n;  // the share
  return n;
}

class AntigravityHistory : public discovery::HistorySource {
 public:
  explicit AntigravityHistory(std::string brainDir) : brainDir_(std::move(brainDir)) {}
  std::vector<SessionSummary> List(int limit) override {
    return discovery::ListAntigravitySessions(brainDir_, limit);
  }
  base::Result<SessionDetail> Load(const std::string& id) override {
    return discovery::LoadAntigravitySession(brainDir_, id);
  }

 private:
  const std::string brainDir_;
};

SessionSummary ownRow(const store::Session& s, bool active) {
  SessionSummary out;
  out.ID = s.ID;
  out.ProviderID = s.ProviderID;
  out.ProjectName = bridgeProjectName(s.Workdir);
  out.Title = s.Title;
  out.Workdir = s.Workdir;
  out.Model = s.Model;
  out.Running = active;
  out.RemoteSessionID = s.RemoteSessionID;
  out.Source = "bridge";
  out.UpdatedAt = base::ZonedTime(s.UpdatedAt);
  return out;
}

}  // namespace

std::string bridgeProjectName(std::string_view workdir) {
  std::string_view w = workdir;
  while (!w.empty() && isSeparator(w.back())) w.remove_suffix(1);
  if (w.empty()) return std::string(kUngrouped);
  w.remove_prefix(volumeLength(w));
  if (w.empty()) return "\\";
  const size_t sep = w.find_last_of("/\\");
  if (sep != std::string_view::npos) w.remove_prefix(sep + 1);
  if (w.empty() || w == ".") return std::string(kUngrouped);
  return std::string(w);
}

int sessionOpenStatus(const base::Error& err) {
  return err.Is(base::ErrorKind::kTooLarge) ? 413 : 404;
}

std::shared_ptr<discovery::HistorySource> NewAntigravityHistory(std::string brainDir) {
  if (brainDir.empty()) return nullptr;
  return std::make_shared<AntigravityHistory>(std::move(brainDir));
}

SessionsIndex::SessionsIndex(Deps deps)
    : deps_(std::move(deps)), cacheFile_(deps_.clock ? deps_.clock : base::RealClock()) {
  if (!deps_.clock) deps_.clock = base::RealClock();
}

std::optional<SessionDetail> SessionsIndex::loadAnySession(const std::string& id) const {
  auto detail = load(id, Reading::kWhole, nullptr);
  if (!detail) return std::nullopt;
  return std::move(*detail);
}

std::optional<SessionDetail> SessionsIndex::findSession(const std::string& id) const {
  auto detail = load(id, Reading::kKeys, nullptr);
  if (!detail) return std::nullopt;
  return std::move(*detail);
}

base::Result<SessionDetail> SessionsIndex::loadSessionPage(
    const std::string& id, const discovery::PageWindow& window) const {
  return load(id, Reading::kPage, &window);
}

base::Result<SessionDetail> SessionsIndex::load(const std::string& id, Reading reading,
                                                const discovery::PageWindow* window) const {
  const auto notFound = [] { return base::Fail("session not found", base::ErrorKind::kNotFound); };
  const Sources& src = deps_.sources;
  std::shared_ptr<discovery::HistorySource> loader;
  std::string rest;
  if (base::StartsWith(id, discovery::kAntigravityPrefix)) {
    // Antigravity's ids never belong to the store, read or not.
    if (!src.antigravity) return notFound();
    loader = src.antigravity;
    rest = id.substr(discovery::kAntigravityPrefix.size());
  } else {
    const std::pair<std::string_view, const std::shared_ptr<discovery::HistorySource>*> byPrefix[] =
        {{discovery::kCodexPrefix, &src.codex},
         {discovery::kClaudePrefix, &src.claude},
         {discovery::kDshPrefix, &src.dsh},
         {discovery::kWorkBuddyPrefix, &src.workbuddy}};
    for (const auto& [prefix, source] : byPrefix) {
      if (*source && base::StartsWith(id, prefix)) {
        loader = *source;
        rest = id.substr(prefix.size());
        break;
      }
    }
  }

  if (loader) {
    auto detail = reading == Reading::kPage   ? loader->LoadPage(rest, *window)
                  : reading == Reading::kKeys ? loader->Describe(rest)
                                              : loader->Load(rest);
    if (!detail) {
      if (detail.error().Is(base::ErrorKind::kTooLarge)) return std::unexpected(detail.error());
      return notFound();
    }
    if (deps_.runs.isRunning(detail->ID, detail->RemoteSessionID)) detail->Running = true;
    return std::move(*detail);
  }

  auto s = deps_.store->Get(id);
  if (!s) return notFound();
  SessionDetail d;
  static_cast<SessionSummary&>(d) =
      ownRow(*s, deps_.runs.isRunning(s->ID, s->RemoteSessionID));
  if (reading == Reading::kKeys) return d;
  d.Messages = std::move(s->Messages);
  if (reading == Reading::kPage) discovery::CutToPage(d, *window);
  return d;
}

std::optional<SessionsIndex::Built> SessionsIndex::freshCache() const {
  const auto now = deps_.clock->Now();
  base::ReaderLock lock(mu_);
  if (!builtAt_ || cache_.empty() || now - *builtAt_ >= base::Timing().sessionsCacheTtl) {
    return std::nullopt;
  }
  return Built{cache_, cacheRebuild_};
}

std::vector<SessionSummary> SessionsIndex::listMergedSessions() { return listNumbered().list; }

SessionsIndex::Built SessionsIndex::listNumbered() {
  if (auto fresh = freshCache()) return std::move(*fresh);
  base::MutexLock fetch(fetchMu_);
  if (auto fresh = freshCache()) return std::move(*fresh);

  // The sources' rows, the store and the running marks are read from here on; an invalidation
  // meanwhile (a late source's answer among them) means the result may miss its change.
  uint64_t invalidationsBefore = 0;
  {
    base::ReaderLock lock(mu_);
    invalidationsBefore = invalidations_;
  }
  std::vector<SessionSummary> rows = gather();

  // The discovered rows by agent and agent session, the later row of a key winning.
  std::map<std::string, size_t, std::less<>> joined;
  for (size_t i = 0; i < rows.size(); ++i) {
    SessionSummary& row = rows[i];
    if (deps_.runs.isRunning(row.ID, row.RemoteSessionID)) row.Running = true;
    if (!row.RemoteSessionID.empty()) joined[row.ProviderID + ":" + row.RemoteSessionID] = i;
  }
  // The bridge's own sessions: one that continues a discovered session folds into its row.
  for (const store::Session& s : deps_.store->List()) {
    const bool active = deps_.runs.isRunning(s.ID, s.RemoteSessionID);
    if (!s.RemoteSessionID.empty()) {
      auto at = joined.find(s.ProviderID + ":" + s.RemoteSessionID);
      if (at != joined.end()) {
        SessionSummary& row = rows[at->second];
        if (active) row.Running = true;
        const base::ZonedTime updated(s.UpdatedAt);
        if (updated > row.UpdatedAt) row.UpdatedAt = updated;
        continue;
      }
    }
    rows.push_back(ownRow(s, active));
  }
  std::sort(rows.begin(), rows.end(), [](const SessionSummary& a, const SessionSummary& b) {
    return a.UpdatedAt > b.UpdatedAt;
  });

  Built out{std::move(rows), 0};
  {
    base::WriterLock lock(mu_);
    out.rebuild = ++rebuilds_;
    cache_ = out.list;
    cacheRebuild_ = out.rebuild;
    // A session or run that changed while the rows were joined may be missing: the next
    // caller rebuilds.
    if (invalidations_ == invalidationsBefore) {
      builtAt_ = deps_.clock->Now();
    } else {
      builtAt_.reset();
    }
  }
  if (cacheFile_.beginWrite(false)) {
    auto copy = std::make_shared<const std::vector<SessionSummary>>(out.list);
    (void)deps_.tasks.Go(
        [this, copy, rebuild = out.rebuild] { cacheFile_.write(*copy, rebuild); });
  }
  return out;
}

std::vector<SessionSummary> SessionsIndex::gather() {
  const Sources& src = deps_.sources;
  const std::shared_ptr<discovery::HistorySource> order[kSourceCount] = {
      src.antigravity, src.codex, src.claude, src.dsh, src.workbuddy};
  // The listings this rebuild starts, and the answer count that marks each one's end.
  bool started[kSourceCount] = {};
  uint64_t awaited[kSourceCount] = {};
  {
    base::MutexLock lock(slotsMu_);
    for (size_t i = 0; i < kSourceCount; ++i) {
      if (!order[i] || slots_[i].running) continue;
      slots_[i].running = true;
      started[i] = true;
      awaited[i] = slots_[i].answers + 1;
    }
  }
  for (size_t i = 0; i < kSourceCount; ++i) {
    if (!started[i]) continue;
    auto job = [this, source = order[i], i] {
      std::vector<SessionSummary> rows = source->List(kSourceListLimit);
      if (rows.size() > static_cast<size_t>(kSourceListLimit)) rows.resize(kSourceListLimit);
      bool late = false;
      {
        base::MutexLock lock(slotsMu_);
        SourceSlot& slot = slots_[i];
        slot.rows = std::move(rows);
        slot.running = false;
        ++slot.answers;
        late = slot.waitedOut;
        slot.waitedOut = false;
      }
      slotsChanged_.NotifyAll();
      // A list built without these rows is stale now.
      if (late) invalidateSessionsCache();
    };
    if (!deps_.tasks.Go(job)) job();
  }

  std::vector<SessionSummary> rows;
  const auto deadline = std::chrono::steady_clock::now() + base::Timing().sessionsSourceWait;
  base::MutexLock lock(slotsMu_);
  for (;;) {
    bool answered = true;
    for (size_t i = 0; i < kSourceCount; ++i) {
      if (started[i] && slots_[i].answers < awaited[i]) answered = false;
    }
    if (answered || !slotsChanged_.WaitUntil(slotsMu_, deadline)) break;
  }
  for (size_t i = 0; i < kSourceCount; ++i) {
    if (!order[i]) continue;
    SourceSlot& slot = slots_[i];
    if (slot.running) slot.waitedOut = true;
    rows.insert(rows.end(), slot.rows.begin(), slot.rows.end());
  }
  return rows;
}

void SessionsIndex::invalidateSessionsCache() {
  base::WriterLock lock(mu_);
  builtAt_.reset();
  ++invalidations_;
}

void SessionsIndex::initSyncAndCaches(const std::string& dataDir) {
  if (base::TrimSpace(dataDir).empty()) return;
  deps_.sync.setSyncStore(store::SyncStore::Open(base::JoinPath(dataDir, "workspace_sync.json")));
  cacheFile_.setPath(base::JoinPath(dataDir, "sessions_cache.json"));
}

void SessionsIndex::flushSessionsCacheDisk(const std::vector<SessionSummary>& list, bool force) {
  uint64_t rebuild = 0;
  {
    base::ReaderLock lock(mu_);
    rebuild = rebuilds_;
  }
  if (cacheFile_.beginWrite(force)) cacheFile_.write(list, rebuild);
}

base::Json SessionsIndex::flushAllCachesToDisk(const std::string& origin) {
  invalidateSessionsCache();
  const Built built = listNumbered();
  if (cacheFile_.beginWrite(true)) cacheFile_.write(built.list, built.rebuild);
  if (auto sync = deps_.sync.syncStore()) (void)sync->Flush();
  const base::TimePoint now = deps_.clock->WallNow();

  HubEvent ev;
  ev.Type = "cache_flushed";
  ev.Source = origin;
  deps_.bus.publish(std::move(ev));

  base::Json out = base::Json::object();
  out["ok"] = true;
  out["sessions"] = built.list.size();
  out["flushedAt"] =
      base::FormatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(now));
  return out;
}

}  // namespace quorvane::server
