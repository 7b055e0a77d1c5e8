#pragma once
// Finding the agents' programs: the program-detection cache with its version probes, and the
// test that tells an agent's command-line form from its desktop application.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task_group.h"

namespace quorvane::provider {

// What detection found: the resolved program (empty when none) and the version line it
// printed (possibly empty).
struct DetectedBinary {
  std::string path;
  std::string version;

  bool operator==(const DetectedBinary&) const = default;
};

// Finds a program the way a child is started: a name with a '/' is a path (used when it is an
// executable file), a bare name is looked for in a search path. The full path, or an error.
using ProgramLookup = std::function<base::Result<std::string>(std::string_view name)>;

// The program-detection cache: which program each candidate list resolves to, with the version
// line it printed for "--version". One per provider host; ages are read from the host's clock.
//
// Locks: mu_ is held only to read or store one entry or to swap in an empty map; searches and
// version probes run outside it. It is a leaf: nothing is called while it is held. flightMu_
// too is a leaf, released while a caller waits on flightDone_, probes or hands a probe to the
// group.
class DetectionCache {
 public:
  // A null clock is the machine's; an empty lookup is procutil::LookPath, the children's
  // search path.
  explicit DetectionCache(base::ClockPtr clock = base::RealClock(), ProgramLookup lookPath = {});
  DetectionCache(const DetectionCache&) = delete;
  DetectionCache& operator=(const DetectionCache&) = delete;

  // The first candidate that the program search finds, with the version line it printed for
  // "--version"; both empty when none is found. A candidate with a '/' is taken as a path, a
  // bare name is searched in the children's search path. Results are cached by the candidate
  // list: 10 s when nothing was found, 15 s when the version probe failed or printed nothing,
  // 5 minutes otherwise (the timing table's detect* entries). Never fails; a probe that hangs
  // is killed after the timing table's versionProbeTimeout. A caller that asks for a list whose
  // search is under way waits for that one's result instead of probing the same programs again.
  DetectedBinary detect(const std::vector<std::string>& candidates);

  // The entry under a key of the caller's own (WorkBuddy's desktop script, "wb_mjs|..."): the
  // entry when it is younger than `maxAge`. Cleared with clear() like every entry.
  std::optional<DetectedBinary> lookup(const std::string& key, base::Duration maxAge) const;
  void store(const std::string& key, const DetectedBinary& found, base::Duration ttl);

  // While a Quick lives on a thread, detect() on that thread does not wait for version probes:
  // a list without a fresh entry is searched (the program search alone is quick) and, when a
  // program is found, its probe runs on a task of the group given to probeOn() while the call
  // gives the path with an empty version (a probe already under way counts the same). The
  // versions fill in the cache as the probes end; probing() says whether any is still under way.
  // Without a group (or once it has shut down) detect() probes as always.
  class Quick {
   public:
    Quick();
    ~Quick();
    Quick(const Quick&) = delete;
    Quick& operator=(const Quick&) = delete;

   private:
    bool outer_;
  };
  // The group that the probes started under a Quick run on; it must be shut down (its tasks
  // joined) before this cache goes.
  void probeOn(base::TaskGroup* tasks);
  // Whether a search or version probe is under way (started under a Quick or not).
  bool probing() const;

  // Rebuilds the children's search path and empties the cache, so that the next detection
  // sees programs installed or removed since.
  void clear();

  // The program a name resolves to with this cache's lookup (uncached); "" when none.
  std::string lookPath(std::string_view name) const;

 private:
  // The entry under `key` while its own lifetime lasts.
  std::optional<DetectedBinary> fresh(const std::string& key) const;

  struct Entry {
    DetectedBinary found;
    base::SteadyClock::time_point storedAt;
    base::Duration ttl{};
  };

  const base::ClockPtr clock_;
  const ProgramLookup lookPath_;
  mutable base::SharedMutex mu_;
  // Keyed by the candidate list joined with "|".
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  mutable base::Mutex flightMu_;
  base::CondVar flightDone_;  // signalled when a key leaves probing_
  // The candidate lists being searched and probed now.
  std::set<std::string> probing_ GUARDED_BY(flightMu_);
  // Keys whose probe was handed to tasks_ and has not ended.
  std::set<std::string> queued_ GUARDED_BY(flightMu_);
  base::TaskGroup* tasks_ GUARDED_BY(flightMu_) = nullptr;  // where probes started under a Quick run
};

// The version line of a "--version" run: the pick from standard output, else from standard
// error. The pick skips blank lines and warnings ("warning:", "warn:", "warn ") and is the
// first line holding a semantic version, else the first line left, else "".
std::string cleanVersionOutput(std::string_view stdoutText, std::string_view stderrText);

// Which forms of an agent are present, for the agent list.
struct ProviderForms {
  bool hasCli = false;
  bool hasDesktop = false;
};
// hasCli starts as `available`, hasDesktop as false; then the agent's known desktop locations
// and the program path's look decide (an agent without known locations keeps (available,
// false)). The Codex command line is looked up through `cache`.
ProviderForms detectProviderForms(DetectionCache& cache, std::string_view id,
                                  std::string_view programPath, bool available);

}  // namespace quorvane::provider
