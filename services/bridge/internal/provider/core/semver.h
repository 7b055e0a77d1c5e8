#pragma once
// Version numbers inside the text that agents and tools print.

#include <string>
#include <string_view>

namespace quorvane::provider {

// The first version number in the text: three dot-separated runs of digits with at most one
// suffix that starts with "-" or "+" ("codex-cli 0.63.0" -> "0.63.0",
// "1.2.3-rc.1+build.5" -> "1.2.3-rc.1"); "" when there is none.
std::string NormalizeSemver(std::string_view text);

// True when version a is newer than version b, both read through NormalizeSemver: an empty a is
// never newer, anything is newer than an empty b. Major, minor and patch compare as numbers; with
// equal numbers a release is newer than its pre-release, and two pre-releases compare as plain
// byte strings ("beta" > "alpha", "rc.2" > "rc.10"). Build metadata ("+...") plays no part.
bool IsNewerVersion(std::string_view a, std::string_view b);

}  // namespace quorvane::provider
