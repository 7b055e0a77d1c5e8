#pragma once
// Children's environments and program look-up (internal to procutil).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvane::procutil {

// The bridge's environment without the relay secret and the names in `unset`, PATH set to the
// search path, then `overrides` applied in order ("NAME=value" entries, one per name).
std::vector<std::string> BuildChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides,
    const std::vector<std::string>& unset);
// LookPath against an explicit ':'-separated search path.
base::Result<std::string> LookPathIn(std::string_view name, std::string_view path);
// Lexical clean of a path: repeated and trailing separators dropped, "." and ".." resolved.
std::string CleanPath(std::string_view path);

}  // namespace quorvane::procutil
