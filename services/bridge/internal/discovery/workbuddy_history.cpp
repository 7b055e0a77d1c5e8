#include "discovery/workbuddy_history.h"

#include <algorithm>
#include <mutex>

#include "base/strings.h"
#include "discovery/workbuddy_parse.h"
#include "platform/dirs.h"

namespace quorvane::discovery {
namespace {

constexpr int kWalkDepth = 6;

}  // namespace

std::string DefaultWorkBuddyProjectsDir() {
  auto home = platform::HomeDir();
  if (!home || home->empty()) return {};
  std::string dir = *home;
  if (dir.back() != '/') dir += '/';
  return dir + ".workbuddy/projects";
}

std::shared_ptr<WorkBuddyIndex> NewWorkBuddyIndex(const std::string& root) {
  if (base::TrimSpace(root).empty()) {
    return std::make_shared<WorkBuddyIndex>(DefaultWorkBuddyProjectsDir());
  }
  return std::make_shared<WorkBuddyIndex>(root);
}

std::vector<WalkEntry> walkWorkBuddyJSONL(const std::string& root) {
  std::vector<WalkEntry> out;
  WalkOptions opt;
  opt.maxDepth = kWalkDepth;
  opt.wantFile = [](const std::string& name) {
    return base::EndsWith(base::ToLowerASCII(name), ".jsonl");
  };
  Walk(root, opt, [&out](const WalkEntry& e) { out.push_back(e); });
  return out;
}

WorkBuddyIndex::WorkBuddyIndex(std::string root) : root_(std::move(root)) {}

std::vector<SessionSummary> WorkBuddyIndex::List(int limit) {
  std::vector<SessionSummary> rows;
  if (root_.empty() || !StatPath(root_)) return rows;
  for (const WalkEntry& e : walkWorkBuddyJSONL(root_)) {
    if (e.stat.size == 0) continue;  // not opened
    {
      std::shared_lock lock(mu_);
      if (auto it = cached_.find(e.path); it != cached_.end() && it->second.stat.sameVersion(e.stat)) {
        if (!it->second.skip) rows.push_back(it->second.summary);
        continue;
      }
    }
    auto read = parseWorkBuddyFile(e.path, false);
    if (!read) continue;  // tried again next time: nothing is stored
    {
      std::unique_lock lock(mu_);
      cached_[e.path] = MetaEntry{read->stat, read->summary, read->skip};
      if (!read->skip && !read->summary.RemoteSessionID.empty()) {
        byID_[read->summary.RemoteSessionID] = e.path;
      }
    }
    if (!read->skip) rows.push_back(std::move(read->summary));
  }
  std::sort(rows.begin(), rows.end(),
            [](const SessionSummary& a, const SessionSummary& b) { return a.UpdatedAt > b.UpdatedAt; });
  if (limit > 0 && static_cast<size_t>(limit) < rows.size()) rows.resize(static_cast<size_t>(limit));
  return rows;
}

bool WorkBuddyIndex::lookup(const std::string& id, std::string* path) const {
  std::shared_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return false;
  *path = it->second;
  return true;
}

base::Result<SessionDetail> WorkBuddyIndex::Load(const std::string& id) {
  if (!IsSafeSessionID(id)) return base::Fail("invalid session id", base::ErrorKind::kInvalid);
  std::string path;
  if (!lookup(id, &path)) {
    List(0);
    if (!lookup(id, &path)) {
      return base::Fail("workbuddy session not found: " + id, base::ErrorKind::kNotFound);
    }
  }
  auto read = parseWorkBuddyFile(path, true);
  if (!read) return base::Fail(read.error());
  if (read->skip) {
    return base::Fail("workbuddy session not found: " + id, base::ErrorKind::kNotFound);
  }
  SessionDetail d;
  static_cast<SessionSummary&>(d) = std::move(read->summary);
  d.Messages = std::move(read->messages);
  return d;
}

}  // namespace quorvane::discovery
