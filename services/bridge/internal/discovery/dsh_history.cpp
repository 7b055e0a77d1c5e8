#include "discovery/dsh_history.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "discovery/dsh_parse.h"
#include "discovery/walk.h"
#include "platform/dirs.h"

namespace quorvane::discovery {
namespace {

constexpr int kWalkDepth = 6;

}  // namespace

std::string DefaultDshSessionsDir() {
  if (const char* env = std::getenv("DSH_HOME"); env != nullptr) {
    std::string_view dir = base::TrimSpace(env);
    if (!dir.empty()) return base::JoinPath(dir, "sessions");
  }
  auto home = platform::HomeDir();
  if (!home || home->empty()) return {};
  return base::JoinPath(*home, ".dsh/sessions");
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
  if (root_.empty() || !StatPath(root_)) return {};
  std::vector<WalkEntry> files = walkDshSessionFiles(root_);
  return files_.List(files, limit, [](const std::string& path) -> std::optional<FileSummary> {
    auto read = parseDshFile(path, false);
    if (!read) return std::nullopt;
    return FileSummary{read->stat, std::move(read->summary), read->skip};
  });
}

base::Result<SessionDetail> DshIndex::Load(const std::string& id) {
  if (!IsSafeSessionID(id)) return base::Fail("invalid session id", base::ErrorKind::kInvalid);
  std::optional<std::string> found = files_.PathOf(id);
  if (!found) {
    List(0);
    found = files_.PathOf(id);
    if (!found) {
      return base::Fail("dsh session not found: " + id, base::ErrorKind::kNotFound);
    }
  }
  auto read = parseDshFile(*found, true);
  if (!read) return base::Fail(read.error());
  if (read->skip) return base::Fail("dsh session not found: " + id, base::ErrorKind::kNotFound);
  SessionDetail d;
  static_cast<SessionSummary&>(d) = std::move(read->summary);
  d.Messages = std::move(read->messages);
  return d;
}

}  // namespace quorvane::discovery
