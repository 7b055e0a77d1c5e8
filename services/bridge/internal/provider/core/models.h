#pragma once
// The model lists that come from the agents themselves: Antigravity's, from its "agy models"
// command (kept in memory and on disk, refreshed in the background), and Codex's, from Codex's
// own model cache file. Both are served from memory, so that Info stays cheap; the memory is
// the provider host's, not the process's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "provider/core/types.h"

namespace quorvane::provider {

// Folds entries whose ids differ only by an effort suffix into one entry per base id that lists
// those efforts in canonical order ("off" left out); its default is "medium" when listed, else
// the first effort. Groups keep the order of their first appearance.
std::vector<ModelOption> groupAntigravityModels(const std::vector<ModelOption>& models);

// One {id, name} per line of "agy models" output ("<id>\t<name>", the name defaulting to the
// id); blank lines, lines beginning with "Fetching" and ids holding a space are skipped.
std::vector<ModelOption> parseAgyModelsOutput(std::string_view output);

// "<home>/.quorvane/agy_models_cache.json"; "" when the home folder is unknown.
std::string agyModelsCachePath();
// The ungrouped list of the disk cache; empty on any failure.
std::vector<ModelOption> loadAgyModelsDiskCache();
// Writes the list compactly (0600, its folder 0700); nothing for an empty list or an unknown
// home folder; errors are ignored.
void saveAgyModelsDiskCache(const std::vector<ModelOption>& models);

// Antigravity's model list, kept in memory for one provider host. Its age is read from the
// host's clock; the background runs of "agy models" are tasks of the host's task group, so they
// end (the run is killed) and are joined when the host shuts down.
//
// Locks: mu_ is a leaf: the disk cache is read and written, and tasks are started, outside it.
class AntigravityModels {
 public:
  // `tasks` must outlive this object and be shut down before it goes.
  AntigravityModels(base::ClockPtr clock, base::TaskGroup& tasks);
  AntigravityModels(const AntigravityModels&) = delete;
  AntigravityModels& operator=(const AntigravityModels&) = delete;

  // The grouped list, at once: from memory, else from the disk cache, else empty. When the
  // list is empty or 15 minutes old (the timing table's agyModelsRefresh), one background run
  // of "agy models" brings it up to date for later calls. An empty executable path gives an
  // empty list.
  std::vector<ModelOption> fetch(const std::string& executable);
  // Starts the background run unless one is under way; true when this call started one.
  // False too once the task group shuts down.
  bool refresh(const std::string& executable);

 private:
  void runRefresh(const base::ContextPtr& ctx, const std::string& executable);

  const base::ClockPtr clock_;
  base::TaskGroup& tasks_;
  mutable base::SharedMutex mu_;
  // The grouped list; the clock's time of the last successful run; whether a background run
  // is under way.
  std::vector<ModelOption> models_ GUARDED_BY(mu_);
  std::optional<base::SteadyClock::time_point> lastRun_ GUARDED_BY(mu_);
  bool refreshing_ GUARDED_BY(mu_) = false;
};

// Codex's model list, kept in memory for one provider host.
//
// Locks: mu_ is a leaf; the files are read outside it.
class CodexModels {
 public:
  CodexModels() = default;
  CodexModels(const CodexModels&) = delete;
  CodexModels& operator=(const CodexModels&) = delete;

  // Codex's models (at most 16) from <home>/.codex/models_cache.json, else models.json;
  // hidden models and repeated ids are left out. A file is parsed again only when its
  // modification time or size changed.
  std::vector<ModelOption> fetch();

 private:
  struct Cache {
    std::string path;
    int64_t mtimeTicks = 0;  // the file clock's ticks (nanoseconds here)
    int64_t size = 0;
    std::vector<ModelOption> models;
  };
  mutable base::SharedMutex mu_;
  Cache cache_ GUARDED_BY(mu_);
};

}  // namespace quorvane::provider
