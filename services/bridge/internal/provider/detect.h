#pragma once
// Finding the agents' programs: the program-detection cache with its version probes, and the
// test that tells an agent's command-line form from its desktop application.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace quorvane::provider {

// What detection found: the resolved program (empty when none) and the version line it
// printed (possibly empty).
struct DetectedBinary {
  std::string path;
  std::string version;

  bool operator==(const DetectedBinary&) const = default;
};

// The first candidate that the program search finds, with the version line it printed for
// "--version"; both empty when none is found. A candidate with a '/' is taken as a path, a
// bare name is searched in the children's search path. Results are cached by the candidate
// list: 10 s when nothing was found, 15 s when the version probe failed or printed nothing,
// 5 minutes otherwise (the timing table's detect* entries). Never fails; a probe that hangs is
// killed after the timing table's versionProbeTimeout.
DetectedBinary detectBinary(const std::vector<std::string>& candidates);

// The version line of a "--version" run: the pick from standard output, else from standard
// error. The pick skips blank lines and warnings ("warning:", "warn:", "warn ") and is the
// first line holding a semantic version, else the first line left, else "".
std::string cleanVersionOutput(std::string_view stdoutText, std::string_view stderrText);

// Rebuilds the children's search path and empties the cache, so that the next detection sees
// programs installed or removed since.
void ClearBinaryCache();

// The cache under a key of the caller's own (WorkBuddy's desktop script, "wb_mjs|..."): the
// entry when it is younger than `maxAge`. Cleared with ClearBinaryCache like every entry.
std::optional<DetectedBinary> lookupBinaryCache(const std::string& key, base::Duration maxAge);
void storeBinaryCache(const std::string& key, const DetectedBinary& found, base::Duration ttl);

// Which forms of an agent are present, for the agent list.
struct ProviderForms {
  bool hasCli = false;
  bool hasDesktop = false;
};
// hasCli starts as `available`, hasDesktop as false; then the agent's known desktop locations
// and the program path's look decide (an agent without known locations keeps (available,
// false)).
ProviderForms detectProviderForms(std::string_view id, std::string_view programPath,
                                  bool available);

}  // namespace quorvane::provider
