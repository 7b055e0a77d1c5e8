#pragma once
// launch.json: the saved allowed directories, preferred listen port and relay settings.
// Every writer reads the file, keeps the keys it does not set, and writes the whole object back
// under one process-wide lock.

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace quorvane::server {

struct LaunchConfig {
  std::string allowDir;  // trimmed
  int64_t listenPort = 0;
  // Set when the file was there but did not decode: what was found and done, for the log.
  std::string damaged;
};

// Empty text and 0 when the file is missing or does not decode (unreadable, not JSON, not an
// object, or one of its keys of the wrong type). A file that does not decode is moved aside
// ("<name>.corrupt-<time>") so that the next save does not replace it unseen; `damaged` says so.
LaunchConfig loadLaunchConfig(const std::string& path);
// As loadLaunchConfig, changing nothing: a file that does not decode gives the defaults and
// stays where it is (`damaged` stays empty). For a start that does not own the data folder yet.
LaunchConfig peekLaunchConfig(const std::string& path);

// Reads the object (an empty one when the file is missing), lets `edit` set its keys, and writes
// it back indented by two spaces with mode 0600 (folder 0700), holding the launch-file lock
// throughout: `edit` runs under it, so a snapshot it takes is the one its write carries.
// A file that exists but does not hold a JSON object is moved aside first, so it is never
// silently replaced.
base::Status mergeLaunchConfig(const std::string& path, const std::function<void(base::Json&)>& edit);

}  // namespace quorvane::server
