#include "discovery/file_history.h"

#include <algorithm>

namespace quorvane::discovery {
namespace {

constexpr int kWalkDepth = 6;

}  // namespace

FileHistory::FileHistory(std::string root, Options options)
    : root_(std::move(root)), options_(std::move(options)) {}

std::vector<WalkEntry> FileHistory::Walk(const std::string& root,
                                         const std::function<bool(const std::string&)>& wantFile) {
  std::vector<WalkEntry> out;
  WalkOptions opt;
  opt.maxDepth = kWalkDepth;
  opt.wantFile = wantFile;
  discovery::Walk(root, opt, [&out](const WalkEntry& e) { out.push_back(e); });
  return out;
}

std::vector<SessionSummary> FileHistory::List(int limit) {
  if (root_.empty() || !StatPath(root_)) return {};
  std::vector<WalkEntry> files = Walk(root_, options_.wantFile);
  if (options_.skipEmpty) {
    std::erase_if(files, [](const WalkEntry& e) { return e.stat.size == 0; });
  }
  return files_.List(files, limit, [this](const std::string& path) -> std::optional<FileSummary> {
    auto read = options_.parse(path, false);
    if (!read) return std::nullopt;
    return FileSummary{read->stat, std::move(read->summary), read->skip};
  });
}

base::Result<std::string> FileHistory::pathOf(const std::string& id) {
  if (!IsSafeSessionID(id)) return base::Fail("invalid session id", base::ErrorKind::kInvalid);
  std::optional<std::string> found = files_.PathOf(id);
  if (!found) {
    List(0);
    found = files_.PathOf(id);
    if (!found) return base::Fail(options_.label + " session not found: " + id, base::ErrorKind::kNotFound);
  }
  return *found;
}

base::Result<SessionDetail> FileHistory::Load(const std::string& id) {
  auto path = pathOf(id);
  if (!path) return std::unexpected(path.error());
  auto read = options_.parse(*path, true);
  if (!read) return base::Fail(read.error());
  if (read->skip) return base::Fail(options_.label + " session not found: " + id, base::ErrorKind::kNotFound);
  SessionDetail d;
  static_cast<SessionSummary&>(d) = std::move(read->summary);
  d.Messages = std::move(read->messages);
  return d;
}

base::Result<SessionDetail> FileHistory::Describe(const std::string& id) {
  auto path = pathOf(id);
  if (!path) return std::unexpected(path.error());
  auto read = options_.parse(*path, false);
  if (!read) return base::Fail(read.error());
  if (read->skip) return base::Fail(options_.label + " session not found: " + id, base::ErrorKind::kNotFound);
  SessionDetail d;
  static_cast<SessionSummary&>(d) = std::move(read->summary);
  return d;
}

base::Result<SessionDetail> FileHistory::LoadPage(const std::string& id, const PageWindow& window) {
  if (!options_.parsePage) {
    auto detail = Load(id);
    if (detail) CutToPage(*detail, window);
    return detail;
  }
  auto path = pathOf(id);
  if (!path) return std::unexpected(path.error());
  auto read = options_.parsePage(*path, window);
  if (!read) return base::Fail(read.error());
  if (read->skip) return base::Fail(options_.label + " session not found: " + id, base::ErrorKind::kNotFound);
  SessionDetail d;
  static_cast<SessionSummary&>(d) = std::move(read->summary);
  d.Messages = std::move(read->messages);
  SetPageFields(d, read->totalMessages, read->range);
  return d;
}

}  // namespace quorvane::discovery
