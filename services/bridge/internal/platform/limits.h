#pragma once
// Process resource limits.

#include <cstdint>

#include "base/error.h"

namespace quorvane::platform {

// Raises the soft limit on open descriptors to the hard limit, so that a server holding many
// connections does not run out at the login default; gives the limit now in force.
base::Result<uint64_t> RaiseOpenFileLimit();

}  // namespace quorvane::platform
