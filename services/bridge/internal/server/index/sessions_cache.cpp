#include "server/index/sessions_cache.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/timing.h"

namespace quorvane::server {

void SessionsCacheFile::setPath(std::string path) {
  base::MutexLock lock(mu_);
  path_ = std::move(path);
}

std::string SessionsCacheFile::path() const {
  base::MutexLock lock(mu_);
  return path_;
}

bool SessionsCacheFile::beginWrite(bool force) {
  const auto now = clock_->Now();
  base::MutexLock lock(mu_);
  if (path_.empty()) return false;
  if (!force && flushedAt_ && now - *flushedAt_ < base::Timing().sessionsCacheWriteGap) {
    return false;
  }
  flushedAt_ = now;
  return true;
}

void SessionsCacheFile::write(const std::vector<discovery::SessionSummary>& list,
                              uint64_t rebuild) {
  const std::string target = path();
  if (target.empty()) return;
  base::Json doc = base::Json::array();
  for (const auto& s : list) doc.push_back(s.ToJson());
  const std::string data = base::EncodeJson(doc);

  base::MutexLock lock(writeMu_);
  if (rebuild < lastWritten_) return;
  const std::string dir = std::filesystem::path(target).parent_path().string();
  if (!dir.empty() && !base::MakeDirs(dir, 0700)) return;
  if (base::WriteFileAtomic(target, data, 0600)) lastWritten_ = rebuild;
}

}  // namespace quorvane::server
