#pragma once
// Finding the Antigravity and OpenCode programs, the change time of an Antigravity session on
// disk, and reading a text field from a protocol message.

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "provider/detect/detect.h"
#include "provider/printmode/stream_json.h"

namespace quorvane::provider {

// The two Antigravity data directories under <home>/.gemini.
inline constexpr std::string_view kAgyDataDir = "antigravity";
inline constexpr std::string_view kAgyCliDataDir = "antigravity-cli";

// "agy" on the search path; else the first of %LOCALAPPDATA%/agy/bin/agy.exe and
// <home>/.local/bin/agy that exists, as the program search takes it (nothing when it does not).
DetectedBinary detectAntigravity(DetectionCache& cache);

// "opencode" (and its Windows names) on the search path; else the first existing desktop
// command line (%LOCALAPPDATA%/Programs/@opencode-aidesktop/..., .../OpenCode/...) or
// <home>/.opencode/bin/opencode(.exe): what the search finds for it, else that path itself with
// an empty version.
DetectedBinary detectOpenCode(DetectionCache& cache);

// The newest modification time of the session's conversation and transcript files in the data
// directory (full st_mtim precision); the zero time when neither exists, the session id is
// blank or not a plain file name, the data directory is not one of the two above, or the home
// folder is unknown.
base::TimePoint agyDiskMtime(std::string_view dataDir, std::string_view sessionId);
base::TimePoint agyDiskMtime(const std::string& home, std::string_view dataDir,
                             std::string_view sessionId);

// firstNonEmpty of stream_json.h for the records of the protocol messages.
std::string firstNonEmpty(const base::Json& object, std::initializer_list<std::string_view> keys);

}  // namespace quorvane::provider
