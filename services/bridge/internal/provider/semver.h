#pragma once
// Version numbers inside the text that agents and tools print.

#include <string>
#include <string_view>

namespace quorvane::provider {

// The first version number in the text: three dot-separated runs of digits with at most one
// suffix that starts with "-" or "+" ("codex-cli 0.63.0" -> "0.63.0",
// "1.2.3-rc.1+build.5" -> "1.2.3-rc.1"); "" when there is none.
std::string NormalizeSemver(std::string_view text);

}  // namespace quorvane::provider
