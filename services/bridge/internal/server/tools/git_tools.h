#pragma once
// The git tools behind the device's git routes: status with line counts, one file's diff,
// discarding one file's changes and committing. Every git run is bounded in time and ends its
// whole process tree (hooks included) when the request goes away.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace quorvane::server {

struct GitFileChange {
  std::string path;    // relative to the working directory, forward slashes
  std::string status;  // "?", "A", "D", "R" or "M"
  int64_t added = 0;
  int64_t deleted = 0;
  bool untracked = false;
  base::Json ToJson() const;
};

struct GitStatusResult {
  bool isGitRepo = false;
  std::string branch;
  std::string workdir;
  std::vector<GitFileChange> files;
  base::Json ToJson() const;
};

// Diffs and untracked files are shown up to this many bytes.
inline constexpr size_t kGitDiffLimit = 204800;

struct GitOutput {
  std::string out;
  base::Status status;  // the error's text: git's standard error trimmed, or the failure's own
};
// Runs git with `args` in `dir` under ctx and the git time limit; standard output is kept up to
// maxOutput bytes.
GitOutput runGitCmd(const base::ContextPtr& ctx, const std::string& dir,
                    std::vector<std::string> args, size_t maxOutput = 16 << 20);

// The device's relative path with forward slashes, or "invalid relative path" / "path
// traversal rejected".
base::Result<std::string> validateRelGitPath(std::string_view path);
// (relative path for git, absolute path for messages), or the errors above and "path escapes
// workdir". The check is on the text alone: the files that the tools below read or remove
// themselves are reached beneath `root`, and a link on the way out of it gives the same
// "path escapes workdir".
base::Result<std::pair<std::string, std::string>> resolveSafeAbsChild(const std::string& root,
                                                                      std::string_view path);

GitStatusResult collectGitStatus(const base::ContextPtr& ctx, const std::string& dir);
struct GitDiff {
  std::string diff;
  bool truncated = false;
};
base::Result<GitDiff> collectGitFileDiff(const base::ContextPtr& ctx, const std::string& dir,
                                         std::string_view path, bool untracked);
base::Status discardGitFile(const base::ContextPtr& ctx, const std::string& dir,
                            std::string_view path, bool untracked);
// The short hash of the new commit (empty when git does not tell it).
base::Result<std::string> commitGitChanges(const base::ContextPtr& ctx, const std::string& dir,
                                           std::string_view message,
                                           const std::vector<std::string>& paths, bool stageAll);

// Parsers of git's -z outputs (exposed for their tests). Paths are relative to the repository
// top; `prefix` (rev-parse --show-prefix) is removed, and entries outside it are dropped.
std::vector<GitFileChange> parseGitStatusZ(std::string_view out, std::string_view prefix);
// Adds "--numstat -z" counts onto `totals` (keyed by the path after the prefix).
void addGitNumstatZ(std::string_view out, std::string_view prefix,
                    std::map<std::string, std::pair<int64_t, int64_t>>& totals);

}  // namespace quorvane::server
