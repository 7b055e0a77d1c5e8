#pragma once
// Process resource limits.

#include <cstdint>

#include "base/error.h"

namespace quorvane::platform {

// Raises the soft limit on open descriptors to the hard limit, so that a server holding many
// connections does not run out at the login default; gives the limit now in force.
base::Result<uint64_t> RaiseOpenFileLimit();

// Hands the memory that the allocator holds free back to the system, so that a burst of large
// buffers does not stay counted against the process after it is over. Does nothing where the
// allocator cannot.
void ReleaseFreeMemory();

}  // namespace quorvane::platform
