#include "discovery/dsh_history.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"
#include "discovery/dsh_parse.h"
#include "discovery/walk.h"
#include "platform/dirs.h"

namespace quorvane::discovery {
namespace {

constexpr int kWalkDepth = 6;

std::string joinPath(std::string_view dir, std::string_view rest) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += rest;
  return out;
}

}  // namespace

std::string DefaultDshSessionsDir() {
  if (const char* env = std::getenv("DSH_HOME"); env != nullptr) {
    std::string_view dir = base::TrimSpace(env);
    if (!dir.empty()) return joinPath(dir, "sessions");
  }
  auto home = platform::HomeDir();
  if (!home || home->empty()) return {};
  return joinPath(*home, ".dsh/sessions");
}

std::shared_ptr<DshIndex> NewDshIndex(const std::string& root) {
  if (base::TrimSpace(root).empty()) return std::make_shared<DshIndex>(DefaultDshSessionsDir());
  return std::make_shared<DshIndex>(root);
}

std::vector<WalkEntry> walkDshSessionFiles(const std::string& root) {
  std::vector<WalkEntry> out;
  WalkOptions opt;
  opt.maxDepth = kWalkDepth;
  opt.wantFile = [](const std::string& name) { return base::EqualFoldASCII(name, kDshLogName); };
  Walk(root, opt, [&out](const WalkEntry& e) { out.push_back(e); });
  return out;
}

DshIndex::DshIndex(std::string root) : root_(std::move(root)) {}

std::vector<SessionSummary> DshIndex::List(int limit) {
  std::vector<SessionSummary> rows;
  if (root_.empty() || !StatPath(root_)) return rows;
  for (const WalkEntry& e : walkDshSessionFiles(root_)) {
    {
      std::shared_lock lock(mu_);
      if (auto it = cached_.find(e.path); it != cached_.end() && it->second.stat.sameVersion(e.stat)) {
        if (!it->second.skip) rows.push_back(it->second.summary);
        continue;
      }
    }
    auto read = parseDshFile(e.path, false);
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

bool DshIndex::lookup(const std::string& id, std::string* path) const {
  std::shared_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return false;
  *path = it->second;
  return true;
}

base::Result<SessionDetail> DshIndex::Load(const std::string& id) {
  if (!IsSafeSessionID(id)) return base::Fail("invalid session id", base::ErrorKind::kInvalid);
  std::string path;
  if (!lookup(id, &path)) {
    List(0);
    if (!lookup(id, &path)) {
      return base::Fail("dsh session not found: " + id, base::ErrorKind::kNotFound);
    }
  }
  auto read = parseDshFile(path, true);
  if (!read) return base::Fail(read.error());
  if (read->skip) return base::Fail("dsh session not found: " + id, base::ErrorKind::kNotFound);
  SessionDetail d;
  static_cast<SessionSummary&>(d) = std::move(read->summary);
  d.Messages = std::move(read->messages);
  return d;
}

}  // namespace quorvane::discovery
