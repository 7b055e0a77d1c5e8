#pragma once
// One process-wide thread that tells when the peer of a socket hangs up or the socket breaks.

#include <cstdint>
#include <functional>

namespace quorvane::httpx::detail {

// Calls `fn` once, on the watcher thread, when `fd` reports a hang-up or an error. Gives an id
// for StopWatchFdClose, 0 when the socket could not be watched.
uint64_t WatchFdClose(int fd, std::function<void()> fn);
// Ends a watch. After it returns the callback is not running and will not run (unless called
// from the callback itself).
void StopWatchFdClose(uint64_t id);

}  // namespace quorvane::httpx::detail
