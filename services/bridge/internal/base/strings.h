#pragma once
// Small text helpers used across modules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::base {

// Trims ASCII and Unicode white space as a Go-style TrimSpace does (space, \t, \n, \v, \f, \r,
// U+0085, U+00A0 and the other Unicode spaces).
std::string_view TrimSpace(std::string_view s);
// `s` without the "/" characters at its end.
std::string_view TrimTrailingSlashes(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
// A decimal integer with an optional sign ("+" or "-") and nothing else; none for anything
// else, an empty text and a value out of range included.
std::optional<int64_t> ParseInt(std::string_view text);
// Replaces invalid UTF-8 sequences by U+FFFD.
std::string ValidUTF8(std::string_view s);
// The first `n` Unicode code points of valid UTF-8 text.
std::string TruncateRunes(std::string_view s, size_t n);
size_t RuneCount(std::string_view s);

}  // namespace quorvane::base
