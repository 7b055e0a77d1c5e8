#pragma once
// The session list's cache file, `sessions_cache.json` in the data directory: every rebuild of
// the merged list leaves a copy there, at most once per sessionsCacheWriteGap unless a flush
// forces the write. The bridge only writes the file, it never reads it back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "discovery/records.h"

namespace quorvane::server {

class SessionsCacheFile {
 public:
  explicit SessionsCacheFile(base::ClockPtr clock) : clock_(std::move(clock)) {}

  // The file's path; empty (the start) means no file is ever written.
  void setPath(std::string path);
  std::string path() const;

  // Claims the next write: false when there is no path, or when `force` is false and the last
  // claimed write began less than sessionsCacheWriteGap ago (that write is dropped, not put
  // off). A claimed write counts for the gap even when it then fails.
  bool beginWrite(bool force);
  // Writes the list of rebuild number `rebuild` (compact JSON, 0600, folder 0700, moved into
  // place atomically), after the write in progress has finished. A list older than the one
  // last written is dropped, so a late background write never lands over a newer list.
  // Failures leave the previous file in place and are not reported.
  void write(const std::vector<discovery::SessionSummary>& list, uint64_t rebuild);

 private:
  const base::ClockPtr clock_;
  mutable base::Mutex mu_;  // never held while the file is written
  std::string path_ GUARDED_BY(mu_);
  std::optional<base::SteadyClock::time_point> flushedAt_ GUARDED_BY(mu_);  // the last claimed write
  // Lets one write run at a time; held while the file is written and never while any other
  // lock is taken.
  base::Mutex writeMu_;
  uint64_t lastWritten_ GUARDED_BY(writeMu_) = 0;  // rebuild number of the list in the file
};

}  // namespace quorvane::server
