#pragma once
// What a reader built from one file, kept by path while the file stays the same (change time,
// size and identity), the least recently used dropped first once the kept values' bytes pass a
// bound; a value larger than the bound is not kept. Safe to use from any number of threads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "discovery/line_file.h"

namespace quorvane::discovery {

template <typename T>
class FileCache {
 public:
  explicit FileCache(size_t maxBytes) : max_(maxBytes) {}

  // The value kept for `path` when it was built from the file that `st` describes.
  std::shared_ptr<const T> Find(const std::string& path, const FileStat& st) {
    base::MutexLock lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !it->second.stat.sameFile(st)) return nullptr;
    it->second.usedAt = ++seq_;
    return it->second.value;
  }

  // Keeps `value`, built from the file as `st` describes it, in place of what `path` had.
  void Put(const std::string& path, const FileStat& st, std::shared_ptr<const T> value,
           size_t bytes) {
    base::MutexLock lock(mu_);
    if (auto it = entries_.find(path); it != entries_.end()) {
      total_ -= it->second.bytes;
      entries_.erase(it);
    }
    if (bytes > max_) return;
    while (total_ + bytes > max_ && !entries_.empty()) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.usedAt < b.second.usedAt;
      });
      total_ -= oldest->second.bytes;
      entries_.erase(oldest);
    }
    entries_[path] = Entry{st, std::move(value), bytes, ++seq_};
    total_ += bytes;
  }

  size_t bytes() const {
    base::MutexLock lock(mu_);
    return total_;
  }

 private:
  struct Entry {
    FileStat stat;  // the file as it was opened for the build
    std::shared_ptr<const T> value;
    size_t bytes = 0;
    uint64_t usedAt = 0;  // order of use; the smallest goes first
  };
  const size_t max_;
  // Held only while the entries are looked at or changed, never while a file is read.
  mutable base::Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  size_t total_ GUARDED_BY(mu_) = 0;
  uint64_t seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorvane::discovery
