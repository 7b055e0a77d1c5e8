#pragma once
// Sessions as devices and the console list and open them, whatever keeps them: the agents' own
// histories on this PC (Antigravity, Codex, Claude Code, DeepSeek Harness, WorkBuddy) and the
// bridge's own store. The merged list is rebuilt from every source at once and served for
// sessionsCacheTtl; every change to a session or a run invalidates it. A source whose listing hangs
// holds neither the list nor its rebuild: the list goes on with the rows it gave last. Each rebuild leaves a copy
// in the cache file (sessions_cache.h); a flush rebuilds and writes both cache files.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "discovery/records.h"
#include "discovery/source.h"
#include "server/index/sessions_cache.h"
#include "store/session_store.h"

namespace quorvane::server {

using discovery::SessionDetail;
using discovery::SessionSummary;

class EventBus;
class RunRegistry;
class WorkspaceSync;

// Each history source contributes at most this many of its newest rows to the merged list.
inline constexpr int kSourceListLimit = 60;

// The project name of one of the bridge's own sessions: trailing "/" and "\" removed (white
// space kept), a drive or share prefix dropped, the last element; a path that is only a volume
// gives "\"; nothing left, or ".", gives "未分组".
std::string bridgeProjectName(std::string_view workdir);

// The status of a failed loadSessionPage: 413 for a session too large to open, else 404.
int sessionOpenStatus(const base::Error& err);

// Antigravity's brain directory as a history source; null when the directory is empty.
std::shared_ptr<discovery::HistorySource> NewAntigravityHistory(std::string brainDir);

class SessionsIndex {
 public:
  // The agents' histories, each absent when it is not read. The list joins them in this order.
  struct Sources {
    std::shared_ptr<discovery::HistorySource> antigravity;  // "agy_"
    std::shared_ptr<discovery::HistorySource> codex;        // "cdx_"
    std::shared_ptr<discovery::HistorySource> claude;       // "cld_"
    std::shared_ptr<discovery::HistorySource> dsh;          // "dsh_"
    std::shared_ptr<discovery::HistorySource> workbuddy;    // "wb_"
  };
  struct Deps {
    std::shared_ptr<store::SessionStore> store;
    const RunRegistry& runs;  // the running marks
    EventBus& bus;
    WorkspaceSync& sync;     // written again by a flush
    base::TaskGroup& tasks;  // the background writes of the cache file
    base::ClockPtr clock;    // the cache's age and the write gap
    Sources sources;
  };
  explicit SessionsIndex(Deps deps);

  // A session by id, whatever keeps it, with all its messages; nothing when no source holds
  // it or its loader fails. "agy_" ids never fall back to the store; ids of another prefix do
  // only when that history is not read.
  std::optional<SessionDetail> loadAnySession(const std::string& id) const;
  // The same session's keys without its messages (what a turn, a cancel or the git tools need):
  // a history reads no more of its file than they take, so a session too large to open is
  // found all the same. Nothing where loadAnySession gives nothing for another reason.
  std::optional<SessionDetail> findSession(const std::string& id) const;
  // The same session cut to one page, its paging fields set; a history that can build a page
  // alone reads no more of its file than the page needs. Fails "session not found" (kind
  // kNotFound) where loadAnySession gives nothing, except for a session too large to open, whose
  // error (kind kTooLarge) says so.
  base::Result<SessionDetail> loadSessionPage(const std::string& id,
                                              const discovery::PageWindow& window) const;
  // Every session, newest first (served from the cache while it is fresh and not empty).
  std::vector<SessionSummary> listMergedSessions();
  void invalidateSessionsCache();

  // Ties the sync store and the cache file to the data directory (nothing for a blank one).
  void initSyncAndCaches(const std::string& dataDir);
  // Writes the list to the cache file unless there is no data directory or, unforced, the last
  // write began less than sessionsCacheWriteGap ago.
  void flushSessionsCacheDisk(const std::vector<SessionSummary>& list, bool force);
  // Rebuilds the list, writes it and the sync document, announces "cache_flushed" with `origin`
  // as source; gives {"ok", "sessions", "flushedAt"}.
  base::Json flushAllCachesToDisk(const std::string& origin);

  const SessionsCacheFile& cacheFile() const { return cacheFile_; }

 private:
  struct Built {
    std::vector<SessionSummary> list;
    uint64_t rebuild = 0;  // the number of the rebuild that made it
  };
  // The fresh cache, when it is fresh and not empty; takes mu_ for reading.
  std::optional<Built> freshCache() const;
  // What a load reads of the session.
  enum class Reading { kWhole, kPage, kKeys };
  // loadAnySession, its page (`window` given) or findSession.
  base::Result<SessionDetail> load(const std::string& id, Reading reading,
                                   const discovery::PageWindow* window) const;
  Built listNumbered();
  std::vector<SessionSummary> gather() REQUIRES(fetchMu_);

  // One history's listing as the merged list runs it. A listing that is still running when a
  // rebuild begins, or that has not answered within sessionsSourceWait, is not waited for: the
  // rebuild takes the rows it gave last, and its answer, once it comes, makes the list stale.
  struct SourceSlot {
    bool running = false;  // a listing of this source is under way
    bool waitedOut = false;  // a rebuild went on without its answer
    uint64_t answers = 0;  // listings finished so far
    std::vector<SessionSummary> rows;  // of the last listing that finished
  };
  static constexpr size_t kSourceCount = 5;

  Deps deps_;
  SessionsCacheFile cacheFile_;
  // Lets one rebuild of the merged list run at a time. Held while the sources are read.
  base::Mutex fetchMu_ ACQUIRED_BEFORE(mu_, slotsMu_);
  // Never held while a source is read, a file is written or an event is published.
  mutable base::SharedMutex mu_;
  std::vector<SessionSummary> cache_ GUARDED_BY(mu_);
  uint64_t cacheRebuild_ GUARDED_BY(mu_) = 0;
  std::optional<base::SteadyClock::time_point> builtAt_ GUARDED_BY(mu_);  // none: stale
  // Rebuilds stored so far; numbers the cache file's writes.
  uint64_t rebuilds_ GUARDED_BY(mu_) = 0;
  // A rebuild that overlapped one is stored stale.
  uint64_t invalidations_ GUARDED_BY(mu_) = 0;
  // Held only while a slot is read or written: never while a source is read, never together
  // with mu_.
  base::Mutex slotsMu_;
  base::CondVar slotsChanged_;  // a listing finished
  SourceSlot slots_[kSourceCount] GUARDED_BY(slotsMu_);
};

}  // namespace quorvane::server
