#include "discovery/workbuddy_history.h"

#include "base/files.h"
#include "base/strings.h"
#include "discovery/workbuddy_parse.h"
#include "platform/dirs.h"

namespace quorvane::discovery {
namespace {

bool isTranscript(const std::string& name) {
  return base::EndsWith(base::ToLowerASCII(name), ".jsonl");
}

FileHistory::Options workBuddyHistory() {
  FileHistory::Options o;
  o.label = "workbuddy";
  o.wantFile = isTranscript;
  o.skipEmpty = true;
  o.parse = [](const std::string& path, bool wantMessages) -> base::Result<FileHistory::Parsed> {
    return FileHistory::ParsedOf(parseWorkBuddyFile(path, wantMessages));
  };
  return o;
}

}  // namespace

std::string DefaultWorkBuddyProjectsDir() {
  auto home = platform::HomeDir();
  if (!home || home->empty()) return {};
  return base::JoinPath(*home, ".workbuddy/projects");
}

std::shared_ptr<WorkBuddyIndex> NewWorkBuddyIndex(const std::string& root) {
  if (base::TrimSpace(root).empty()) {
    return std::make_shared<WorkBuddyIndex>(DefaultWorkBuddyProjectsDir());
  }
  return std::make_shared<WorkBuddyIndex>(root);
}

std::vector<WalkEntry> walkWorkBuddyJSONL(const std::string& root) {
  return FileHistory::Walk(root, isTranscript);
}

WorkBuddyIndex::WorkBuddyIndex(std::string root) : history_(std::move(root), workBuddyHistory()) {}

std::vector<SessionSummary> WorkBuddyIndex::List(int limit) { return history_.List(limit); }

base::Result<SessionDetail> WorkBuddyIndex::Load(const std::string& id) {
  return history_.Load(id);
}

base::Result<SessionDetail> WorkBuddyIndex::Describe(const std::string& id) {
  return history_.Describe(id);
}

}  // namespace quorvane::discovery
