#pragma once
// The steps the two runtime installers share: the staging swap, the clean-up of a failed
// install, the test run of an unpacked program and host names for messages.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::provider {

// Removes a file or a whole tree (links are removed, never followed); errors are ignored.
void removeTree(const std::string& path);

// Deletes the listed paths (the part file, the staging folder) when it goes out of scope.
class CleanupOnExit {
 public:
  explicit CleanupOnExit(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  ~CleanupOnExit() {
    for (const auto& p : paths_) removeTree(p);
  }
  CleanupOnExit(const CleanupOnExit&) = delete;
  CleanupOnExit& operator=(const CleanupOnExit&) = delete;

 private:
  std::vector<std::string> paths_;
};

// Puts `staging` in the place of `final`: an atomic exchange when `final` exists (the previous
// tree, then at staging's name, is removed), a plain rename when it does not. On a file system
// without the exchange: `final` to `old`, `staging` to `final`, and `old` back when that fails.
// The error is the failed rename's ("rename <from> <to>: <reason>"); `final` is then as before.
base::Status swapIntoPlace(const std::string& staging, const std::string& final,
                           const std::string& old);

// Runs `program` with one argument under the context and the probe time limit, output merged;
// gives the trimmed output or the failure ("exit status 1: <output>" and the like).
base::Result<std::string> probeProgram(const base::ContextPtr& ctx, const std::string& program,
                                       const std::string& arg);

// "nodejs.org" for "https://nodejs.org/dist": the host (and port) of a base address.
std::string hostOf(const std::string& base);

}  // namespace quorvane::provider
