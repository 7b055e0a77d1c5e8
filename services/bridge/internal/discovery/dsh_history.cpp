#include "discovery/dsh_history.h"

#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "discovery/dsh_parse.h"
#include "platform/dirs.h"

namespace quorvane::discovery {
namespace {

bool isDshLog(const std::string& name) { return base::EqualFoldASCII(name, kDshLogName); }

FileHistory::Options dshHistory() {
  FileHistory::Options o;
  o.label = "dsh";
  o.wantFile = isDshLog;
  o.parse = [](const std::string& path, bool wantMessages) -> base::Result<FileHistory::Parsed> {
    return FileHistory::ParsedOf(parseDshFile(path, wantMessages));
  };
  o.parsePage = [](const std::string& path,
                   const PageWindow& window) -> base::Result<FileHistory::Parsed> {
    DshReadOptions opt;
    opt.wantMessages = true;
    opt.page = window;
    auto read = parseDshFile(path, opt);
    if (!read) return base::Fail(read.error());
    return FileHistory::Parsed{std::move(read->summary), std::move(read->messages), read->skip,
                               read->stat, read->totalMessages, read->range};
  };
  return o;
}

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
  return FileHistory::Walk(root, isDshLog);
}

DshIndex::DshIndex(std::string root) : history_(std::move(root), dshHistory()) {}

std::vector<SessionSummary> DshIndex::List(int limit) { return history_.List(limit); }

base::Result<SessionDetail> DshIndex::Load(const std::string& id) { return history_.Load(id); }

base::Result<SessionDetail> DshIndex::LoadPage(const std::string& id, const PageWindow& window) {
  return history_.LoadPage(id, window);
}

base::Result<SessionDetail> DshIndex::Describe(const std::string& id) {
  return history_.Describe(id);
}

}  // namespace quorvane::discovery
