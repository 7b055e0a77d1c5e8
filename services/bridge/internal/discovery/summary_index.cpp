#include "discovery/summary_index.h"

#include <algorithm>

namespace quorvane::discovery {

std::vector<SessionSummary> FileSummaryIndex::List(const std::vector<WalkEntry>& files, int limit,
                                                   const ReadFile& read) {
  std::vector<SessionSummary> rows;
  for (const WalkEntry& e : files) {
    {
      base::ReaderLock lock(mu_);
      if (auto it = cached_.find(e.path); it != cached_.end() && it->second.stat.sameVersion(e.stat)) {
        if (!it->second.skip) rows.push_back(it->second.summary);
        continue;
      }
    }
    std::optional<FileSummary> got = read(e.path);
    if (!got) continue;
    // A session that could not be opened by its id is not listed either.
    if (!IsSafeSessionID(got->summary.RemoteSessionID)) got->skip = true;
    {
      base::WriterLock lock(mu_);
      cached_[e.path] = *got;
      if (!got->skip && !got->summary.RemoteSessionID.empty()) {
        byID_[got->summary.RemoteSessionID] = e.path;
      }
    }
    if (!got->skip) rows.push_back(std::move(got->summary));
  }
  std::sort(rows.begin(), rows.end(),
            [](const SessionSummary& a, const SessionSummary& b) { return a.UpdatedAt > b.UpdatedAt; });
  if (limit > 0 && static_cast<size_t>(limit) < rows.size()) rows.resize(static_cast<size_t>(limit));
  return rows;
}

std::optional<std::string> FileSummaryIndex::PathOf(const std::string& id) const {
  base::ReaderLock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvane::discovery
