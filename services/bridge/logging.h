#pragma once
// The bridge's log files in the data directory: bridge.log (every log line) and
// bridge_crash.log (reports of a process that died of a fault), each moved aside to ".old" at
// start when over 2 MiB, unless another running instance still writes to it.

#include <string>

namespace quorvane::bridge {

inline constexpr long long kLogRotateBytes = 2 * 1024 * 1024;

void setupBridgeLogging(const std::string& dataDir);

// Opens `path` for appending (0600), first moving it to "<path>.old" when it is larger than
// kLogRotateBytes and no other process holds it open through this function. Gives the
// descriptor (kept open and share-locked for the life of the process) or -1.
int openRotatedLog(const std::string& path);

}  // namespace quorvane::bridge
