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
  if (root_.empty() || !StatPath(root_)) return {};
  std::vector<WalkEntry> files = walkWorkBuddyJSONL(root_);
  // Empty files are never opened.
  std::erase_if(files, [](const WalkEntry& e) { return e.stat.size == 0; });
  return files_.List(files, limit, [](const std::string& path) -> std::optional<FileSummary> {
    auto read = parseWorkBuddyFile(path, false);
    if (!read) return std::nullopt;
    return FileSummary{read->stat, std::move(read->summary), read->skip};
  });
}

base::Result<SessionDetail> WorkBuddyIndex::Load(const std::string& id) {
  if (!IsSafeSessionID(id)) return base::Fail("invalid session id", base::ErrorKind::kInvalid);
  std::optional<std::string> found = files_.PathOf(id);
  if (!found) {
    List(0);
    found = files_.PathOf(id);
    if (!found) {
      return base::Fail("workbuddy session not found: " + id, base::ErrorKind::kNotFound);
    }
  }
  auto read = parseWorkBuddyFile(*found, true);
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
