// Antigravity's sessions: the listing (summary database first, the brain directory's folders
// when it gives nothing) with its metadata cache, and the opening of one conversation.

#include "discovery/antigravity/antigravity_history.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include <sys/stat.h>

#include "base/mutex.h"
#include "discovery/antigravity/antigravity_internal.h"
#include "discovery/artifacts.h"
#include "discovery/texts.h"
#include "platform/dirs.h"

namespace quorvane::discovery {
namespace {

constexpr std::string_view kNoProject = texts::kUngrouped;

struct MetaEntry {
  base::TimePoint trMtime{};
  std::string title;
  std::string model;
  int artifactCnt = 0;
  base::TimePoint scannedAt{};
  bool titleAsked = false;  // an entry made without asking holds no title to serve
};

struct MetaCache {
  base::SharedMutex mu;
  // by session folder; replaced, never removed
  std::unordered_map<std::string, MetaEntry> entries GUARDED_BY(mu);
};

MetaCache& metaCache() {
  static MetaCache* cache = new MetaCache();
  return *cache;
}

SessionSummary baseSummary(const std::string& id) {
  SessionSummary s;
  s.ID = std::string(kAntigravityPrefix) + id;
  s.ProviderID = std::string(kAntigravityProviderID);
  s.RemoteSessionID = id;
  s.Source = "local";
  return s;
}

}  // namespace

std::string agySessionDir(const std::string& brainDir, const std::string& id) {
  if (brainDir.empty()) return id;
  if (brainDir.back() == '/') return brainDir + id;
  return brainDir + "/" + id;
}

std::string agyTranscriptPath(const std::string& sessionDir) {
  return sessionDir + "/.system_generated/logs/transcript.jsonl";
}

std::string agyFallbackTitle(const std::string& id) {
  return "Antigravity " + id.substr(0, std::min<size_t>(8, id.size()));
}

bool agyRecentlyChanged(base::TimePoint mtime, base::TimePoint now) {
  return now - mtime < kAgyActiveWindow;
}

std::string DefaultAntigravityBrainDir() {
  const std::string rel = ".gemini/antigravity/brain";
  auto home = platform::HomeDir();
  if (!home || home->empty()) return rel;
  if (home->back() == '/') return *home + rel;
  return *home + "/" + rel;
}

AgyMeta cachedAntigravityMeta(const std::string& sessionDir, const std::string& transcript,
                              base::TimePoint trMtime, bool wantTitle) {
  MetaCache& cache = metaCache();
  {
    base::ReaderLock lock(cache.mu);
    auto it = cache.entries.find(sessionDir);
    if (it != cache.entries.end()) {
      const MetaEntry& e = it->second;
      const bool fresh = e.trMtime == trMtime && base::Now() - e.scannedAt < kAgyMetaFresh &&
                         (e.titleAsked || !wantTitle);
      if (fresh) return AgyMeta{e.title, e.model, e.artifactCnt};
    }
  }
  AgyPeek peek = peekAntigravityTranscript(transcript, wantTitle);
  const int count = static_cast<int>(ScanArtifacts(sessionDir).size());
  {
    base::WriterLock lock(cache.mu);
    cache.entries[sessionDir] =
        MetaEntry{trMtime, peek.title, peek.model, count, base::Now(), wantTitle};
  }
  return AgyMeta{std::move(peek.title), std::move(peek.model), count};
}

std::vector<SessionSummary> listAntigravityFallback(const std::string& brainDir, int n) {
  struct Cand {
    std::string id, dir, transcript;
    base::TimePoint mtime{};
  };
  std::vector<Cand> cands;
  std::error_code ec;
  std::filesystem::directory_iterator it(brainDir, ec);
  if (ec) return {};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // A link to a folder is not followed.
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    std::string id = it->path().filename().string();
    if (!IsSafeSessionID(id)) continue;
    std::string dir = agySessionDir(brainDir, id);
    std::string transcript = agyTranscriptPath(dir);
    auto st = StatPath(transcript);
    if (!st) continue;
    cands.push_back(Cand{std::move(id), std::move(dir), std::move(transcript), st->mtime});
  }
  std::sort(cands.begin(), cands.end(),
            [](const Cand& a, const Cand& b) { return a.mtime > b.mtime; });
  if (n > 0 && static_cast<size_t>(n) < cands.size()) cands.resize(static_cast<size_t>(n));

  const base::TimePoint now = base::Now();
  std::vector<SessionSummary> out;
  out.reserve(cands.size());
  for (const Cand& c : cands) {
    SessionSummary s = baseSummary(c.id);
    s.Title = firstAntigravityTitle(c.transcript);
    if (s.Title.empty()) s.Title = agyFallbackTitle(c.id);
    s.Workdir = c.dir;
    s.Running = agyRecentlyChanged(c.mtime, now);
    s.ArtifactCount = static_cast<int>(ScanArtifacts(c.dir).size());
    s.UpdatedAt = base::ZonedTime(c.mtime);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SessionSummary> ListAntigravitySessions(const std::string& brainDir, int limit) {
  if (brainDir.empty()) return {};
  std::vector<AgySummaryRow> rows = queryAntigravitySummaries(brainDir, limit);
  if (rows.empty()) return listAntigravityFallback(brainDir, limit);

  const base::TimePoint now = base::Now();
  std::vector<SessionSummary> out;
  out.reserve(rows.size());
  for (AgySummaryRow& row : rows) {
    const std::string dir = agySessionDir(brainDir, row.ID);
    const std::string transcript = agyTranscriptPath(dir);
    auto st = StatPath(transcript);
    if (!st) continue;
    AgyMeta meta = cachedAntigravityMeta(dir, transcript, st->mtime, row.Title.empty());
    std::string title = row.Title.empty() ? meta.title : row.Title;
    if (title.empty()) continue;
    SessionSummary s = baseSummary(row.ID);
    s.ProjectName = std::move(row.ProjectName);
    s.Title = std::move(title);
    s.Workdir = std::move(row.Workdir);
    s.Model = std::move(meta.model);
    s.Running = row.Running || agyRecentlyChanged(st->mtime, now);
    s.ArtifactCount = meta.artifactCount;
    const base::ZonedTime changed(st->mtime);
    s.UpdatedAt = changed > row.UpdatedAt ? changed : row.UpdatedAt;
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<SessionDetail> LoadAntigravitySession(const std::string& brainDir,
                                                   const std::string& id) {
  if (!IsSafeSessionID(id)) return base::Fail("invalid session id", base::ErrorKind::kInvalid);
  if (brainDir.empty()) return base::Fail("antigravity session not found", base::ErrorKind::kNotFound);
  const std::string dir = agySessionDir(brainDir, id);
  // A conversation folder that is a link is not followed, as the listing does not follow one.
  if (struct stat link{}; ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    return base::Fail("antigravity session not found", base::ErrorKind::kNotFound);
  }
  const std::string transcript = agyTranscriptPath(dir);
  auto st = StatPath(transcript);
  if (!st) return std::unexpected(st.error());

  AgyTranscript tr = parseAntigravityTranscriptCached(transcript, *st);
  // The version read decides the session's time; an unreadable transcript keeps the stat.
  const FileStat& version = tr.stat;
  const bool recent = agyRecentlyChanged(version.mtime, base::Now());

  SessionDetail d;
  static_cast<SessionSummary&>(d) = baseSummary(id);
  std::string title = std::move(tr.title);
  if (auto row = queryAntigravitySummaryByID(brainDir, id)) {
    if (!row->Title.empty()) title = row->Title;
    d.Workdir = row->Workdir.empty() ? dir : row->Workdir;
    d.ProjectName = row->ProjectName;
    d.Running = row->Running || recent;
  } else {
    d.Workdir = dir;
    d.ProjectName = std::string(kNoProject);
    d.Running = recent;
  }
  if (title.empty()) title = agyFallbackTitle(id);
  d.Title = std::move(title);
  d.Model = std::move(tr.model);
  d.Artifacts = ScanArtifacts(dir);
  d.ArtifactCount = static_cast<int>(d.Artifacts.size());
  d.UpdatedAt = base::ZonedTime(version.mtime);
  d.Messages = std::move(tr.msgs);
  return d;
}

}  // namespace quorvane::discovery
