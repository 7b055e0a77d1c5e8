#pragma once
// The expected SHA-256 of the relay install script, from the latest release's manifest.

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::relayssh {

// Asks the release host directly first; only when that gives no valid hash, through the mirror
// prefix (when there is one). Lower-case hex, or an error naming why none was found.
base::Result<std::string> installScriptSHA256(const base::ContextPtr& ctx,
                                              const std::string& currentVersion,
                                              const std::string& prefix);

}  // namespace quorvane::relayssh
